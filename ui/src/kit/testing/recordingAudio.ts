// A recording stand-in for AudioContext (jsdom has no Web Audio): every oscillator and gain
// node with the calls made on its parameters, so a test can read the schedule of a sound.
export type ParamCall = [kind: 'set' | 'linear' | 'exp', value: number, time: number]

export interface RecordedNote {
  type: string
  frequency: ParamCall[]
  gain: ParamCall[]
  start: number
  stop: number
  routedToOutput: boolean
}

function recordingParam(log: ParamCall[]) {
  return {
    setValueAtTime: (v: number, t: number) => void log.push(['set', v, t]),
    linearRampToValueAtTime: (v: number, t: number) => void log.push(['linear', v, t]),
    exponentialRampToValueAtTime: (v: number, t: number) => void log.push(['exp', v, t]),
  }
}

export function recordingAudioContext(currentTime = 0) {
  const notes: RecordedNote[] = []
  const destination = {}
  const context = {
    currentTime,
    state: 'running',
    destination,
    resume: async () => {},
    createOscillator() {
      const note: RecordedNote = { type: '', frequency: [], gain: [], start: NaN, stop: NaN, routedToOutput: false }
      notes.push(note)
      return {
        set type(t: string) {
          note.type = t
        },
        frequency: recordingParam(note.frequency),
        connect(gain: { owner?: RecordedNote; pending: ParamCall[] }) {
          gain.owner = note
          note.gain.push(...gain.pending)
        },
        start: (t: number) => void (note.start = t),
        stop: (t: number) => void (note.stop = t),
      }
    },
    createGain() {
      const pending: ParamCall[] = []
      const node: { owner?: RecordedNote; pending: ParamCall[]; gain: unknown; connect: (to: unknown) => void } = {
        pending,
        gain: recordingParam(pending),
        connect(to: unknown) {
          if (to === destination && node.owner) node.owner.routedToOutput = true
        },
      }
      return node
    },
  }
  return { context: context as unknown as BaseAudioContext, notes }
}

/** Rounds times and values to 1e-4 so schedules compare without floating-point noise. */
export const rounded = (calls: ParamCall[]) =>
  calls.map(([k, v, t]) => [k, Math.round(v * 1e4) / 1e4, Math.round(t * 1e4) / 1e4])
