// Synthesised level-up chimes: every note an oscillator through its own gain to the output.
// Gain ramps are linear except each note's last, which is exponential.

export interface SoundSettings {
  levelUpSounds?: boolean
  milestoneSounds?: boolean
}

export const MILESTONE_LEVELS: readonly number[] = [10, 25, 50, 100, 150, 200]

/** One note: envelope points are [seconds after the note's start, gain], starting from 0. */
export interface Note {
  type: OscillatorType
  frequency: number
  start: number
  envelope: ReadonlyArray<readonly [number, number]>
  /** Pitch rises by this factor until `bend[1]` and returns until `bend[2]` (seconds after start). */
  bend?: readonly [number, number, number]
}

const note = (type: OscillatorType, frequency: number, start: number, envelope: Note['envelope'], bend?: Note['bend']): Note => ({
  type,
  frequency,
  start,
  envelope,
  bend,
})

const chimeRise: Note['envelope'] = [[0.03, 0.08], [0.2, 0.06], [0.5, 0.01]]

export const CHIME: readonly Note[] = [
  ...[523.25, 659.25, 783.99].map((f, i) => note('sine', f, i * 0.15, chimeRise, [1.02, 0.1, 0.4])),
  note('triangle', 261.63, 0, [[0.1, 0.04], [0.4, 0.03], [0.8, 0.01]]),
  note('sine', 1046.5, 0.2, [[0.05, 0.03], [0.4, 0.001]]),
]

const fanfareNote: Note['envelope'] = [[0.05, 0.15], [0.8, 0.01]]
const sparkle: Note['envelope'] = [[0.02, 0.1], [0.4, 0.01]]

export const FANFARE: readonly Note[] = [
  ...[261.63, 329.63, 392, 523.25, 659.25].map((f, i) => note('sine', f, i * 0.2, fanfareNote)),
  note('triangle', 130.81, 0, [[0.3, 0.08], [1.5, 0.01]]),
  note('triangle', 196, 0.8, [[0.3, 0.08], [1.7, 0.01]]),
  ...[1046.5, 1318.51, 1567.98].map((f, i) => note('sine', f, 1.0 + i * 0.3, sparkle)),
  ...[261.63, 329.63, 392, 523.25].map((f) => note('sine', f, 1.8, [[0.1, 0.12], [0.7, 0.01]])),
]

let shared: AudioContext | null = null

/** The page's one audio context, created on first use and resumed when suspended. */
export function getAudioContext(): AudioContext | null {
  try {
    if (!shared) {
      const Context =
        window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext
      if (!Context) throw new Error('Web Audio is not supported')
      shared = new Context()
    }
    if (shared.state === 'suspended') void shared.resume().catch(() => {})
    return shared
  } catch (error) {
    console.warn('Audio context not available:', error)
    return null
  }
}

/** Schedules `notes` on `context`, counted from its current time. */
export function scheduleNotes(context: BaseAudioContext, notes: readonly Note[]): void {
  const t0 = context.currentTime
  for (const n of notes) {
    const start = t0 + n.start
    const oscillator = context.createOscillator()
    const gain = context.createGain()
    oscillator.type = n.type
    oscillator.frequency.setValueAtTime(n.frequency, start)
    if (n.bend) {
      const [factor, up, back] = n.bend
      oscillator.frequency.exponentialRampToValueAtTime(n.frequency * factor, start + up)
      oscillator.frequency.exponentialRampToValueAtTime(n.frequency, start + back)
    }
    gain.gain.setValueAtTime(0, start)
    n.envelope.forEach(([at, value], i) => {
      if (i === n.envelope.length - 1) gain.gain.exponentialRampToValueAtTime(value, start + at)
      else gain.gain.linearRampToValueAtTime(value, start + at)
    })
    oscillator.connect(gain)
    gain.connect(context.destination)
    oscillator.start(start)
    oscillator.stop(start + n.envelope[n.envelope.length - 1][0])
  }
}

export function playRegularLevelUp(context: BaseAudioContext | null = getAudioContext()): void {
  if (context) scheduleNotes(context, CHIME)
}

export function playMilestoneLevelUp(context: BaseAudioContext | null = getAudioContext()): void {
  if (context) scheduleNotes(context, FANFARE)
}

export const isMilestoneLevel = (level: number) => MILESTONE_LEVELS.includes(level)

/** The sound of reaching `level`: the fanfare at milestones, else the chime, unless switched off. */
export function playLevelUp(level: number, settings?: SoundSettings | null): void {
  if (isMilestoneLevel(level)) {
    if (settings?.milestoneSounds !== false) playMilestoneLevelUp()
  } else if (settings?.levelUpSounds !== false) {
    playRegularLevelUp()
  }
}

export const SoundEffects = { getAudioContext, playLevelUp, playRegularLevelUp, playMilestoneLevelUp }
