import { onMounted, onUnmounted } from 'vue'
import { invoke, listen, shell, windowCommand, windowEvents, type Unlisten } from '../bridge'

export interface WindowBounds {
  x: number
  y: number
  width: number
  height: number
}

const SAVE_DELAY_MS = 300

// Keeps window_state.json current: one save once the window has been at rest for 300 ms after
// a move or resize. The values are read when the timer fires, not taken from the events.
export function useWindowState() {
  let timer: ReturnType<typeof setTimeout> | undefined
  let stop: (() => void) | undefined

  async function getWindowBounds(): Promise<WindowBounds> {
    const position = await windowCommand<{ x: number; y: number }>(shell.outerPosition)
    const size = await windowCommand<{ width: number; height: number }>(shell.innerSize)
    return {
      x: Math.round(position.x),
      y: Math.round(position.y),
      width: Math.round(size.width),
      height: Math.round(size.height),
    }
  }

  async function saveWindowBounds(): Promise<void> {
    try {
      const bounds = await getWindowBounds()
      await invoke('save_window_state', { ...bounds })
      console.log('Window bounds saved:', bounds)
    } catch (error) {
      console.error('Failed to save window bounds:', error)
    }
  }

  function setupWindowListeners(): () => void {
    let ended = false
    const unlisteners: Unlisten[] = []
    const onChange = () => {
      clearTimeout(timer)
      timer = setTimeout(() => {
        timer = undefined
        void saveWindowBounds()
      }, SAVE_DELAY_MS)
    }
    // Both subscriptions are requested at once; one that is established after the end function
    // ran is ended straight away.
    for (const event of [windowEvents.moved, windowEvents.resized]) {
      listen(event, onChange)
        .then((unlisten) => (ended ? unlisten() : unlisteners.push(unlisten)))
        .catch((error) => console.error('Failed to listen to window events:', error))
    }
    return () => {
      ended = true
      clearTimeout(timer)
      timer = undefined
      for (const unlisten of unlisteners.splice(0)) unlisten()
    }
  }

  onMounted(() => {
    stop = setupWindowListeners()
  })
  onUnmounted(() => stop?.())

  return { getWindowBounds, saveWindowBounds, setupWindowListeners }
}
