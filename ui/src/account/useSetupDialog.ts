// The state every second-factor setup dialog keeps: its step and the device name of its first
// step, both cleared whenever the dialog opens or closes (with the dialog's own fields, `clear`).
import { ref, watch } from 'vue'

export function useSetupDialog(show: () => boolean, clear: () => void = () => {}) {
  const step = ref(1)
  const deviceName = ref('')
  const nameError = ref('')

  function reset(): void {
    step.value = 1
    deviceName.value = ''
    nameError.value = ''
    clear()
  }

  watch(show, reset, { immediate: true })

  // The trimmed device name, or null with the field's error shown when it is blank.
  function takeName(): string | null {
    nameError.value = ''
    const name = deviceName.value.trim()
    if (!name) nameError.value = 'Device name is required'
    return name || null
  }

  return { step, deviceName, nameError, reset, takeName }
}
