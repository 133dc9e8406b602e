import { onUnmounted } from 'vue'
import { listen, type Unlisten } from '../bridge'

// Native event subscriptions that end with the component. A subscription whose answer comes after
// the unmount is ended at once, so none outlives the page.
export function useSubscriptions() {
  const unlisteners: Unlisten[] = []
  let ended = false

  async function subscribe<T>(event: string, handler: (payload: T) => void): Promise<void> {
    try {
      const unlisten = await listen<T>(event, (e) => handler(e.payload))
      if (ended) unlisten()
      else unlisteners.push(unlisten)
    } catch (error) {
      console.error(`Failed to listen to ${event}:`, error)
    }
  }

  onUnmounted(() => {
    ended = true
    for (const unlisten of unlisteners.splice(0)) unlisten()
  })

  return { subscribe }
}

export type Subscribe = ReturnType<typeof useSubscriptions>['subscribe']
