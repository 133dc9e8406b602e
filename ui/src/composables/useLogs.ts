import { ref } from 'vue'
import { invoke } from '../bridge'

// The program's recent log lines; read only when asked (after the commands that write one).
export function useLogs() {
  const logs = ref<string[]>([])

  async function reload(): Promise<void> {
    try {
      logs.value = await invoke<string[]>('get_logs')
    } catch (error) {
      console.error('Failed to get logs:', error)
    }
  }

  return { logs, reload }
}
