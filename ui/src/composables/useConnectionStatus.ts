import { ref } from 'vue'
import { invoke } from '../bridge'
import type { ConnectionStatus } from '../types'
import type { Subscribe } from './useSubscriptions'

// The link's state as last reported: read once at start, then replaced by every change event.
export function useConnectionStatus() {
  const status = ref<ConnectionStatus>({ connected: false, message: 'Initializing...' })

  function follow(subscribe: Subscribe): Promise<void> {
    return subscribe<ConnectionStatus>('connection-status-changed', (payload) => {
      console.log('Received status update:', payload)
      status.value = payload
    })
  }

  async function load(): Promise<void> {
    try {
      const current = await invoke<ConnectionStatus>('get_connection_status')
      status.value = current
      console.log('Initial status from memory:', current)
    } catch (error) {
      console.error('Failed to get connection status:', error)
    }
  }

  return { status, follow, load }
}
