// The chimes' schedule, read from a recording stand-in for AudioContext (jsdom has no Web Audio;
// a real OfflineAudioContext render runs in the browser tests).
import { afterEach, describe, expect, it, vi } from 'vitest'
import { CHIME, FANFARE, playLevelUp, scheduleNotes } from './SoundEffects'
import { recordingAudioContext, rounded } from '../testing/recordingAudio'

const r4 = (n: number) => Math.round(n * 1e4) / 1e4

describe('chimes', () => {
  afterEach(() => vi.restoreAllMocks())

  it('the chime: three rising sine notes with a pitch bend, a triangle bed and a high sparkle', () => {
    const { context, notes } = recordingAudioContext(0)
    scheduleNotes(context, CHIME)
    expect(notes.map((n) => [n.type, r4(n.start), r4(n.stop), n.routedToOutput])).toEqual([
      ['sine', 0, 0.5, true],
      ['sine', 0.15, 0.65, true],
      ['sine', 0.3, 0.8, true],
      ['triangle', 0, 0.8, true],
      ['sine', 0.2, 0.6, true],
    ])
    expect(rounded(notes[1].gain)).toEqual([['set', 0, 0.15], ['linear', 0.08, 0.18], ['linear', 0.06, 0.35], ['exp', 0.01, 0.65]])
    expect(rounded(notes[1].frequency)).toEqual([['set', 659.25, 0.15], ['exp', 672.435, 0.25], ['exp', 659.25, 0.55]])
    expect(rounded(notes[3].gain)).toEqual([['set', 0, 0], ['linear', 0.04, 0.1], ['linear', 0.03, 0.4], ['exp', 0.01, 0.8]])
    expect(rounded(notes[4].gain)).toEqual([['set', 0, 0.2], ['linear', 0.03, 0.25], ['exp', 0.001, 0.6]])
  })

  it('the fanfare ends with a four-note chord from 1.8 s to 2.5 s, counted from the context time', () => {
    const { context, notes } = recordingAudioContext(10)
    scheduleNotes(context, FANFARE)
    expect(notes).toHaveLength(5 + 2 + 3 + 4)
    expect(notes.slice(0, 5).map((n) => [r4(n.start - 10), r4(n.stop - 10)])).toEqual([
      [0, 0.8], [0.2, 1], [0.4, 1.2], [0.6, 1.4], [0.8, 1.6],
    ])
    const chord = notes.slice(-4)
    expect(chord.map((n) => n.frequency[0][1])).toEqual([261.63, 329.63, 392, 523.25])
    for (const n of chord) expect(rounded(n.gain)).toEqual([['set', 0, 11.8], ['linear', 0.12, 11.9], ['exp', 0.01, 12.5]])
    const bass = notes.filter((n) => n.type === 'triangle').map((n) => [r4(n.start), r4(n.stop)])
    expect(bass).toEqual([[10, 11.5], [10.8, 12.5]])
    for (const n of notes) expect(n.gain[n.gain.length - 1][0]).toBe('exp')
    for (const n of notes) expect(n.gain.slice(1, -1).every((c) => c[0] === 'linear')).toBe(true)
  })

  it('without an audio context nothing plays and the console says so', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(() => playLevelUp(5)).not.toThrow()
    expect(warn).toHaveBeenCalledWith('Audio context not available:', expect.anything())
  })
})
