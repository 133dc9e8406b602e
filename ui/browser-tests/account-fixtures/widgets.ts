// A page for the account widgets' browser tests: mounts one widget on request and exposes what
// it emits, and renders the chimes into an OfflineAudioContext.
import { createApp, h, ref } from 'vue'
import '../../src/kit/styles/index.css'
import UiAvatarEditor from '../../src/kit/avatar-editor/UiAvatarEditor.vue'
import { CHIME, FANFARE, scheduleNotes } from '../../src/kit/sound/SoundEffects'

interface Emitted {
  uploads: File[]
  errors: string[]
}

const emitted: Emitted = { uploads: [], errors: [] }
const editor = ref<InstanceType<typeof UiAvatarEditor> | null>(null)

function mountAvatarEditor(props: Record<string, unknown> = {}): void {
  createApp({
    render: () =>
      h(UiAvatarEditor, {
        ...props,
        ref: editor,
        onUpload: (file: File) => emitted.uploads.push(file),
        onError: (text: string) => emitted.errors.push(text),
      }),
  }).mount('#app')
}

/** Reads the saved avatar back: its name, type and size, and sampled pixels. */
async function readUpload(index = 0) {
  const file = emitted.uploads[index]
  const bitmap = await createImageBitmap(file)
  const canvas = document.createElement('canvas')
  canvas.width = bitmap.width
  canvas.height = bitmap.height
  const ctx = canvas.getContext('2d')!
  ctx.drawImage(bitmap, 0, 0)
  const at = (x: number, y: number) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3))
  return {
    name: file.name,
    type: file.type,
    width: bitmap.width,
    height: bitmap.height,
    corners: [at(2, 2), at(253, 2), at(2, 253), at(253, 253)],
    centre: at(128, 128),
  }
}

/** Renders a sound offline and gives its loudness (RMS) per 50 ms window. */
async function renderSound(name: 'chime' | 'fanfare') {
  const rate = 8000
  const seconds = name === 'chime' ? 1.2 : 3
  const context = new OfflineAudioContext(1, rate * seconds, rate)
  scheduleNotes(context, name === 'chime' ? CHIME : FANFARE)
  const buffer = await context.startRendering()
  const data = buffer.getChannelData(0)
  const window = rate / 20
  const rms: number[] = []
  for (let i = 0; i < data.length; i += window) {
    let sum = 0
    for (let j = i; j < i + window && j < data.length; j++) sum += data[j] * data[j]
    rms.push(Math.sqrt(sum / window))
  }
  return rms
}

Object.assign(window, {
  __widgets: { mountAvatarEditor, readUpload, renderSound, emitted, editor: () => editor.value },
})
