// Where the account service lives and how the feature is themed. Sources merge key by key, later
// ones winning: built-in defaults, the component's `config` option, an object provided under
// QUORVEL_CONFIG_KEY, and the page-level `window.__QUORVEL_CONFIG__`.
import { computed, getCurrentInstance, inject, toValue, type ComputedRef, type InjectionKey, type MaybeRefOrGetter } from 'vue'

export interface AccountConfig {
  baseUrl: string
  endpoints: Record<string, string>
  accentColor: string
  useSquircle: boolean
  onSignOutUrl: string
  supportEmail?: string
  oauth2RedirectUrl?: string
}

export type AccountConfigOptions = Partial<AccountConfig>

// A name under the reserved ".invalid" top-level domain never resolves (RFC 6761), so no
// service can answer here: the program configures no account service and ships no other value.
export const DEFAULT_BASE_URL = 'https://accounts.quorvel.invalid'

// The hosted account service. The secured footer is shown for every other base URL. Under the
// reserved ".example" domain: this build knows of no hosted service.
export const HOSTED_SERVICE_URL = 'https://accounts.quorvel.example'

export const QUORVEL_CONFIG_KEY: InjectionKey<MaybeRefOrGetter<AccountConfigOptions>> = Symbol('quorvel-config')

export const DEFAULT_ENDPOINTS: Readonly<Record<string, string>> = {
  signIn: '/api/v1/auth/sign-in',
  signUp: '/api/v1/auth/sign-up',
  refresh: '/api/v1/auth/refresh',
  profile: '/api/v1/user/profile',
  settings: '/api/v1/user/settings',
  changeEmail: '/api/v1/user/change-email',
  avatar: '/api/v1/user/avatar',
  changeUsername: '/api/v1/user/username',
  usernameCooldown: '/api/v1/user/username/cooldown',
  checkUsernameAvailability: '/api/v1/username/{username}/available',
  oauthProviders: '/api/v1/oauth/providers',
  mfaDevices: '/api/v1/mfa/devices',
  mfaTotpSetup: '/api/v1/mfa/totp/setup',
  mfaTotpVerify: '/api/v1/mfa/totp/verify',
  mfaEmailSetup: '/api/v1/mfa/email/setup',
  mfaEmailSend: '/api/v1/mfa/email/send',
  mfaEmailVerify: '/api/v1/mfa/email/verify',
  mfaDeviceDisable: '/api/v1/mfa/device/disable',
  mfaBackupCodes: '/api/v1/mfa/backup-codes/regenerate',
  mfaHardwareStartRegistration: '/api/v1/mfa/hardware/start-registration',
  mfaHardwareCompleteRegistration: '/api/v1/mfa/hardware/complete-registration',
  mfaSigninSendEmail: '/api/v1/auth/mfa/email/send',
  mfaSigninVerify: '/api/v1/auth/mfa/verify',
  mfaBackupCodeVerify: '/api/v1/auth/mfa/backup-code/verify',
  sessions: '/api/v1/sessions',
  sessionRevoke: '/api/v1/sessions/{session_id}/revoke',
  sessionsRevokeAll: '/api/v1/sessions/revoke-all',
}

export const DEFAULT_CONFIG: Readonly<AccountConfig> = {
  baseUrl: DEFAULT_BASE_URL,
  endpoints: {},
  accentColor: '#EA00A8',
  useSquircle: true,
  onSignOutUrl: '/',
}

declare global {
  interface Window {
    __QUORVEL_CONFIG__?: AccountConfigOptions
  }
}

function runtimeConfig(): AccountConfigOptions | undefined {
  try {
    const value = typeof window === 'undefined' ? undefined : window.__QUORVEL_CONFIG__
    return value && typeof value === 'object' ? value : undefined
  } catch (error) {
    console.error('[Quorvel Auth] Error accessing runtime configuration:', error)
    return undefined
  }
}

function merge(sources: Array<AccountConfigOptions | undefined | null>): AccountConfig {
  const merged: AccountConfig = { ...DEFAULT_CONFIG, endpoints: {} }
  for (const source of sources) {
    if (!source) continue
    for (const [key, value] of Object.entries(source)) {
      if (value === undefined) continue
      if (key === 'endpoints') merged.endpoints = { ...merged.endpoints, ...(value as Record<string, string>) }
      else (merged as unknown as Record<string, unknown>)[key] = value
    }
  }
  return merged
}

// The inline value on <html> outranks the stylesheet's mapping of --quorvel-accent to the system
// accent, so from the first computation on the feature's own accent shows for the page's life.
function applyToDocument(config: AccountConfig): void {
  if (typeof document === 'undefined') return
  const style = document.documentElement.style
  style.setProperty('--quorvel-allow-squircle', config.useSquircle === false ? '0' : '1')
  if (config.accentColor) style.setProperty('--quorvel-accent', config.accentColor)
}

export interface UseAccountConfig {
  config: ComputedRef<AccountConfig>
  endpoints: ComputedRef<Record<string, string>>
  getUrl: (endpointOrPath: string) => string
  getSupportEmail: () => string | undefined
}

export function useAccountConfig(options?: MaybeRefOrGetter<AccountConfigOptions | undefined>): UseAccountConfig {
  const provided = getCurrentInstance() ? inject(QUORVEL_CONFIG_KEY, null) : null
  const config = computed(() => {
    const merged = merge([toValue(options), provided ? toValue(provided) : undefined, runtimeConfig()])
    applyToDocument(merged)
    return merged
  })
  const endpoints = computed(() => ({ ...DEFAULT_ENDPOINTS, ...config.value.endpoints }))

  function getUrl(endpointOrPath: string): string {
    const base = config.value.baseUrl
    if (!base) throw new Error('Base URL is required in configuration')
    const known = Object.prototype.hasOwnProperty.call(endpoints.value, endpointOrPath)
    let path = known ? endpoints.value[endpointOrPath] : endpointOrPath
    if (!path.startsWith('/')) path = `/${path}`
    const url = `${base.endsWith('/') ? base.slice(0, -1) : base}${path}`
    console.debug(`[Quorvel Auth] Constructing URL for endpoint "${endpointOrPath}": ${url}`)
    return url
  }

  return { config, endpoints, getUrl, getSupportEmail: () => config.value.supportEmail || undefined }
}
