import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import UiLevelProgress from './UiLevelProgress.vue'
import { ringGeometry } from './geometry'
import { recordingAudioContext } from '../testing/recordingAudio'

const base = { max: 100, levelLabel: 'LEVEL 3', thickness: 24, labelThickness: 46, gapAngle: 16 }

describe('level ring arcs', () => {
  // L = 8 × 7 + 12 = 68 degrees; the usable sweep starts at 34 + 16 = 50 and ends at 360 − 50 = 310.
  it.each([
    ['0: no progress arc, the track over the whole sweep', 0, null, [50, 310]],
    ['max: the progress arc over the whole sweep, no track', 100, [50, 310], null],
    ['half: progress to the middle, track from one gap later', 50, [50, 50 + 0.5 * 244], [50 + 122 + 16, 310]],
    ['above max counts as max', 150, [50, 310], null],
  ])('at %s', (_, value, progress, track) => {
    const g = ringGeometry({ ...base, value })
    expect(g.labelSpan).toBe(68)
    expect(g.radius).toBe(170)
    expect(g.progress && [g.progress.start, g.progress.end]).toEqual(progress)
    expect(g.track && [g.track.start, g.track.end]).toEqual(track)
  })

  it('draws each arc from its end back to its start, large beyond 180 degrees', () => {
    const g = ringGeometry({ ...base, value: 100 })
    // End point at 310° on radius 170 and start at 50°.
    expect(g.progress!.path).toMatch(/^M 69\.77\d* 90\.72\d* A 170 170 0 1 0 330\.22\d* 90\.72\d*$/)
    const short = ringGeometry({ ...base, value: 10 })
    expect(short.progress!.path).toContain(' 0 0 0 ')
  })
})

describe('level ring in the page', () => {
  // The page's one audio context is this recorder: the number of notes tells which sound played
  // (the chime has 5, the fanfare 14).
  const audio = recordingAudioContext()
  beforeEach(() => {
    vi.useFakeTimers()
    audio.notes.length = 0
    ;(window as unknown as { AudioContext: unknown }).AudioContext = function () {
      return audio.context
    }
  })
  afterEach(() => {
    vi.useRealTimers()
    delete (window as unknown as { AudioContext?: unknown }).AudioContext
  })

  it('renders no progress path at 0 and no grey track at max', async () => {
    const wrapper = mount(UiLevelProgress, { props: { value: 0, max: 100, levelLabel: 'LEVEL 1' } })
    expect(wrapper.find('.level-progress-arc').exists()).toBe(false)
    expect(wrapper.find('.level-progress-track').exists()).toBe(true)
    await wrapper.setProps({ value: 100 })
    vi.advanceTimersByTime(700)
    await wrapper.vm.$nextTick()
    expect(wrapper.find('.level-progress-arc').exists()).toBe(true)
    expect(wrapper.find('.level-progress-track').exists()).toBe(false)
    wrapper.unmount()
  })

  it.each([
    ['9 → 10 plays the fanfare and keeps the overlay 2 s', 9, 10, undefined, 'milestone', 2000],
    ['10 → 11 plays the chime and keeps it 1.2 s', 10, 11, undefined, 'regular', 1200],
    ['10 → 11 with level-up sounds off is silent but shows the overlay', 10, 11, { levelUpSounds: false }, null, 1200],
  ])('level %s', async (_, from, to, userSettings, sound, overlayMs) => {
    const wrapper = mount(UiLevelProgress, { props: { level: from, value: 1, userSettings } })
    await wrapper.setProps({ level: to })
    expect(wrapper.emitted('levelup')).toEqual([[to]])
    expect(wrapper.find('.level-progress-overlay').text()).toBe('Level Up')
    expect(audio.notes).toHaveLength(sound === 'milestone' ? 14 : sound === 'regular' ? 5 : 0)
    vi.advanceTimersByTime(overlayMs - 1)
    await wrapper.vm.$nextTick()
    expect(wrapper.find('.level-progress-overlay').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await wrapper.vm.$nextTick()
    expect(wrapper.find('.level-progress-overlay').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a falling level shows nothing', async () => {
    const wrapper = mount(UiLevelProgress, { props: { level: 5 } })
    await wrapper.setProps({ level: 4 })
    expect(wrapper.find('.level-progress-overlay').exists()).toBe(false)
    expect(wrapper.emitted('levelup')).toBeUndefined()
    wrapper.unmount()
  })
})
