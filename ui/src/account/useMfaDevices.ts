// The signed-in user's second-factor devices. One device list per page.
import { computed, ref } from 'vue'
import { useAccountConfig } from './config'
import { errorObjectMessage, jsonInit, send, statusLine, type Answer } from './http'
import { useAccountAuth } from './useAccountAuth'
import type { MfaDevice } from './types'

const devices = ref<MfaDevice[]>([])
const mfaEnabled = ref(false)
const running = ref(0)

const TYPE_NAMES: Record<string, string> = {
  totp: 'Authenticator App',
  email: 'Email Verification',
  hardware: 'Hardware Key',
  passkey: 'Passkey',
}

export function getDeviceTypeName(type: string): string {
  return TYPE_NAMES[type] ?? 'Unknown'
}

function failureText(answer: Answer): string {
  const fromObject = errorObjectMessage(answer)
  if (fromObject) return fromObject
  const message = answer.json?.message
  if (typeof message === 'string' && message) return message
  if (!answer.json && answer.text) return answer.text
  return `Request failed: ${statusLine(answer)}`
}

export function useMfaDevices() {
  const { getUrl } = useAccountConfig()
  const auth = useAccountAuth()

  const bearer = (): Record<string, string> => {
    const token = auth.currentSession.value?.accessToken
    return token ? { Authorization: `Bearer ${token}` } : {}
  }

  async function call(key: string, method: 'GET' | 'POST', body?: unknown): Promise<Record<string, unknown>> {
    running.value++
    try {
      const answer = await send(getUrl(key), jsonInit(method, body, bearer()))
      if (!answer.ok) throw new Error(failureText(answer))
      return answer.json ?? {}
    } finally {
      running.value--
    }
  }

  async function fetchMfaDevices(): Promise<MfaDevice[]> {
    const data = await call('mfaDevices', 'GET')
    devices.value = Array.isArray(data.devices) ? (data.devices as MfaDevice[]) : []
    mfaEnabled.value = Boolean(data.mfa_enabled)
    return devices.value
  }

  async function thenReload<T>(result: Promise<T>): Promise<T> {
    running.value++
    try {
      const value = await result
      await fetchMfaDevices()
      return value
    } finally {
      running.value--
    }
  }

  return {
    mfaDevices: computed(() => devices.value),
    mfaEnabled: computed(() => mfaEnabled.value),
    loading: computed(() => running.value > 0),
    activeMfaDevices: computed(() =>
      devices.value.filter((d) => d.is_active && d.device_type !== 'hardware' && d.device_type !== 'passkey'),
    ),
    fetchMfaDevices,
    setupTotp: (name: string) => thenReload(call('mfaTotpSetup', 'POST', { device_name: name })),
    verifyTotpSetup: (deviceId: string, code: string) =>
      thenReload(call('mfaTotpVerify', 'POST', { device_id: deviceId, totp_code: code })),
    setupEmailMfa: (name: string) => thenReload(call('mfaEmailSetup', 'POST', { device_name: name })),
    sendEmailMfaCode: async (deviceId: string) => {
      await call('mfaEmailSend', 'POST', { device_id: deviceId })
    },
    verifyEmailMfaCode: async (deviceId: string, code: string) =>
      Boolean((await call('mfaEmailVerify', 'POST', { device_id: deviceId, code })).verified ?? false),
    disableMfaDevice: (deviceId: string) => thenReload(call('mfaDeviceDisable', 'POST', { device_id: deviceId })),
    regenerateBackupCodes: async (deviceId: string) =>
      ((await call('mfaBackupCodes', 'POST', { device_id: deviceId })).backup_codes as string[] | undefined) ?? [],
    getDeviceTypeName,
  }
}

/** Test support: an empty device list, as after a reload. */
export function resetMfaDevicesForTests(): void {
  devices.value = []
  mfaEnabled.value = false
  running.value = 0
}
