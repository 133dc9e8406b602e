// The page-wide session store of the account feature: the signed-in user and tokens, their
// mirror in local storage (shared by every window of the program), the refresh timer and the
// account service's operations. One state per page; every component shares it.
import { computed, getCurrentInstance, onUnmounted, reactive, readonly, type MaybeRefOrGetter } from 'vue'
import { useAccountConfig, type AccountConfigOptions } from './config'
import { RequestCache, DEFAULT_TTL } from './cache'
import { answerObject, jsonInit, send, serviceMessage, statusLine, type Answer } from './http'
import { navigation } from './navigation'
import { methodToDevice, normalizeUser, type AccountSession, type AccountUser, type MfaDevice, type UserSettings } from './types'

export const SESSION_KEY = 'quorvel_auth_session'
export const USER_KEY = 'quorvel_auth_user'
export const SESSION_LIFETIME_MS = 300_000
const REFRESH_AHEAD_MS = 60_000
const SETTLE_MS = 50
const USER_WRITE_DEBOUNCE_MS = 300
const SESSIONS_TTL = 120_000

const AUTH_EXPIRED = 'Authentication expired. Please sign in again.'

interface AuthState {
  currentUser: AccountUser | null
  currentSession: AccountSession | null
  initializing: boolean
  signingIn: boolean
  signingOut: boolean
  refreshingToken: boolean
  sendingMfaEmail: boolean
  verifyingMfa: boolean
  loadingProfile: boolean
  isInitialized: boolean
  mfaRequired: boolean
  mfaSessionId: string | null
  availableMfaMethods: MfaDevice[]
}

function freshState(): AuthState {
  return {
    currentUser: null,
    currentSession: null,
    initializing: true,
    signingIn: false,
    signingOut: false,
    refreshingToken: false,
    sendingMfaEmail: false,
    verifyingMfa: false,
    loadingProfile: false,
    isInitialized: false,
    mfaRequired: false,
    mfaSessionId: null,
    availableMfaMethods: [],
  }
}

const state = reactive<AuthState>(freshState())
export const requestCache = new RequestCache()

let started = false
let refreshTimer: ReturnType<typeof setTimeout> | null = null
let refreshInFlight: Promise<boolean> | null = null
let userWriteTimer: ReturnType<typeof setTimeout> | null = null
// Bumped by every sign-out: an answer that arrives for an older generation is dropped.
let generation = 0
// Mounted components that use the client; the refresh timer outlives all but the last.
let users = 0
// A caller outside any component keeps the page's listeners for the page's life.
let heldOutside = false

// The client's own configuration: the page-level object and the defaults. Components that pass
// options build their own addresses through useAccountConfig.
const client = useAccountConfig()

export type Credentials = { email: string; password: string }

function storeSession(session: AccountSession): void {
  localStorage.setItem(SESSION_KEY, JSON.stringify({ ...session, expiresAt: session.expiresAt.toISOString() }))
}

function storeUser(user: AccountUser | null): void {
  if (user) localStorage.setItem(USER_KEY, JSON.stringify(user))
}

function removeStorage(): void {
  localStorage.removeItem(SESSION_KEY)
  localStorage.removeItem(USER_KEY)
}

function bearer(): Record<string, string> {
  const token = state.currentSession?.accessToken
  return token ? { Authorization: `Bearer ${token}` } : {}
}

function sessionHeaders(): Record<string, string> {
  const refresh = state.currentSession?.refreshToken
  return refresh ? { ...bearer(), 'x-refresh-token': refresh } : bearer()
}

const tokenKey = (prefix: string, token: string | undefined, none = '') =>
  `${prefix}${token ? token.slice(0, 20) : none}`

function stopRefreshTimer(): void {
  if (refreshTimer !== null) clearTimeout(refreshTimer)
  refreshTimer = null
}

function startRefreshTimer(): void {
  stopRefreshTimer()
  const session = state.currentSession
  if (!session || document.hidden) return
  const delay = session.expiresAt.getTime() - Date.now() - REFRESH_AHEAD_MS
  if (delay <= 0) {
    void refreshToken()
    return
  }
  refreshTimer = setTimeout(async () => {
    refreshTimer = null
    if (document.hidden) return
    if (await refreshToken()) startRefreshTimer()
  }, delay)
}

// The service's own expiry is not read: every session lives SESSION_LIFETIME_MS from receipt.
function sessionFrom(answer: Record<string, unknown>): AccountSession {
  return {
    accessToken: String(answer.access_token ?? ''),
    refreshToken: String(answer.refresh_token ?? ''),
    expiresAt: new Date(Date.now() + SESSION_LIFETIME_MS),
    userId: state.currentUser?.id,
  }
}

function takeTokens(answer: Record<string, unknown>): void {
  try {
    if (answer.user) state.currentUser = normalizeUser(answer.user)
    const session = sessionFrom(answer)
    state.currentSession = session
    storeSession(session)
    storeUser(state.currentUser)
    startRefreshTimer()
  } catch {
    // A storage failure leaves the session in memory; the next start signs in again.
  }
}

function clearMfa(): void {
  state.mfaRequired = false
  state.mfaSessionId = null
  state.availableMfaMethods = []
}

function forgetSession(): void {
  generation++
  stopRefreshTimer()
  refreshInFlight = null
  if (userWriteTimer !== null) clearTimeout(userWriteTimer)
  userWriteTimer = null
  requestCache.clear()
  state.currentUser = null
  state.currentSession = null
  clearMfa()
  removeStorage()
}

async function signOut(): Promise<void> {
  state.signingOut = true
  try {
    forgetSession()
  } finally {
    state.signingOut = false
  }
}

function signOutLocally(): void {
  forgetSession()
  const target = client.config.value.onSignOutUrl
  if (target && target !== `${location.pathname}${location.search}`) navigation.go(target)
}

async function initialize(): Promise<void> {
  state.initializing = true
  try {
    const rawSession = localStorage.getItem(SESSION_KEY)
    const rawUser = localStorage.getItem(USER_KEY)
    if (rawSession !== null && rawUser !== null) {
      try {
        const parsed = JSON.parse(rawSession)
        const user = normalizeUser(JSON.parse(rawUser))
        const expiresAt = new Date(parsed.expiresAt)
        if (!parsed || typeof parsed !== 'object' || Number.isNaN(expiresAt.getTime())) throw new Error('unreadable')
        const session: AccountSession = { ...parsed, expiresAt }
        if (expiresAt.getTime() <= Date.now()) {
          if (session.refreshToken) {
            state.currentSession = session
            state.currentUser = user
            await refreshToken()
          } else {
            removeStorage()
          }
        } else {
          state.currentSession = session
          state.currentUser = user
          startRefreshTimer()
        }
      } catch {
        removeStorage()
      }
    }
  } finally {
    state.isInitialized = true
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS))
    state.initializing = false
  }
}

async function refreshToken(): Promise<boolean> {
  const refresh = state.currentSession?.refreshToken
  if (!refresh) return false
  if (refreshInFlight) return refreshInFlight
  const mine = generation
  const previousAccess = state.currentSession?.accessToken
  const flight = (async () => {
    state.refreshingToken = true
    try {
      const answer = await send(client.getUrl('refresh'), jsonInit('POST', { refresh_token: refresh }))
      if (mine !== generation) return false
      if (!answer.ok || !answer.json) {
        signOutLocally()
        return false
      }
      const data = answer.json
      if (data.user) {
        state.currentUser = normalizeUser(data.user)
        storeUser(state.currentUser)
      }
      const session = sessionFrom(data)
      state.currentSession = session
      storeSession(session)
      startRefreshTimer()
      // The session list belongs to the tokens it was read with.
      requestCache.invalidate(tokenKey('sessions:', previousAccess, 'no-token'))
      requestCache.invalidate(tokenKey('sessions:', session.accessToken, 'no-token'))
      return true
    } catch {
      if (mine === generation) signOutLocally()
      return false
    } finally {
      state.refreshingToken = false
    }
  })()
  refreshInFlight = flight
  void flight.finally(() => {
    if (refreshInFlight === flight) refreshInFlight = null
  })
  return flight
}

async function signIn(credentials: Credentials): Promise<Record<string, unknown>> {
  state.signingIn = true
  clearMfa()
  try {
    const answer = await send(
      client.getUrl('signIn'),
      jsonInit('POST', { email: credentials.email, password: credentials.password }, { Origin: location.origin }),
    )
    if (!answer.ok) {
      if (answer.status === 401) throw new Error('Invalid email or password')
      if (answer.status === 403) throw new Error('Please verify your email address before signing in')
      throw new Error(`Sign in failed: ${statusLine(answer)}`)
    }
    const data = answerObject(answer, 'Sign in failed: ')
    if (!data.mfa_required) needAccessToken(data, 'Sign in failed: ')
    if (data.mfa_required) {
      state.mfaRequired = true
      state.mfaSessionId = typeof data.mfa_session_id === 'string' ? data.mfa_session_id : null
      state.availableMfaMethods = Array.isArray(data.available_mfa_methods)
        ? data.available_mfa_methods.map(methodToDevice)
        : []
    } else {
      takeTokens(data)
    }
    return data
  } finally {
    state.signingIn = false
  }
}

async function withFlag<T>(flag: keyof AuthState, run: () => Promise<T>): Promise<T> {
  ;(state as Record<string, unknown>)[flag] = true
  try {
    return await run()
  } finally {
    ;(state as Record<string, unknown>)[flag] = false
  }
}

// A session without an access token would only fail later, signed in to nothing.
function needAccessToken(data: Record<string, unknown>, prefix: string): void {
  if (typeof data.access_token !== 'string' || data.access_token === '') {
    throw new Error(`${prefix}the service's answer holds no access token`)
  }
}

function failWith401(answer: Answer, prefix: string): never {
  throw new Error(answer.status === 401 ? AUTH_EXPIRED : `${prefix}${statusLine(answer)}`)
}

function storeUserDebounced(): void {
  if (userWriteTimer !== null) clearTimeout(userWriteTimer)
  userWriteTimer = setTimeout(() => {
    userWriteTimer = null
    storeUser(state.currentUser)
  }, USER_WRITE_DEBOUNCE_MS)
}

function fetchProfile(): Promise<AccountUser> {
  const key = tokenKey('profile:', state.currentSession?.accessToken)
  return requestCache.fetch(
    key,
    () =>
      withFlag('loadingProfile', async () => {
        const answer = await send(client.getUrl('profile'), jsonInit('GET', undefined, bearer()))
        if (!answer.ok) failWith401(answer, 'Failed to fetch profile: ')
        const data = answerObject(answer, 'Failed to fetch profile: ')
        state.currentUser = normalizeUser(data)
        storeUser(state.currentUser)
        return state.currentUser
      }),
    DEFAULT_TTL,
  )
}

function updateProfile(fields: { firstName: string; lastName: string }): Promise<AccountUser> {
  return withFlag('loadingProfile', async () => {
    const answer = await send(
      client.getUrl('profile'),
      jsonInit('POST', { first_name: fields.firstName, last_name: fields.lastName }, bearer()),
    )
    if (!answer.ok) failWith401(answer, 'Profile update failed: ')
    state.currentUser = normalizeUser(answerObject(answer, 'Profile update failed: '))
    storeUserDebounced()
    return state.currentUser
  })
}

function updateUserSettings(settings: UserSettings): Promise<AccountUser> {
  return withFlag('loadingProfile', async () => {
    const answer = await send(client.getUrl('settings'), jsonInit('POST', { settings }, bearer()))
    if (!answer.ok) failWith401(answer, 'Settings update failed: ')
    state.currentUser = normalizeUser(answerObject(answer, 'Settings update failed: '))
    storeUserDebounced()
    return state.currentUser
  })
}

/** An uploaded picture's address becomes the current user's `avatar`, in memory and stored. */
function setAvatar(address: string): void {
  if (!state.currentUser) return
  state.currentUser = { ...state.currentUser, avatar: address }
  try {
    storeUser(state.currentUser)
  } catch {
    // A storage failure leaves the picture in memory; the next profile read stores it.
  }
}

function changeEmail(newEmail: string, password: string): Promise<Record<string, unknown>> {
  return withFlag('loadingProfile', async () => {
    const answer = await send(client.getUrl('changeEmail'), jsonInit('POST', { new_email: newEmail, password }, bearer()))
    if (!answer.ok) {
      if (answer.status === 401) throw new Error(AUTH_EXPIRED)
      const message = answer.json?.message
      throw new Error(typeof message === 'string' && message ? message : `Email change failed: ${statusLine(answer)}`)
    }
    if (state.currentUser) {
      state.currentUser = { ...state.currentUser, email: newEmail, emailVerified: false, updatedAt: new Date().toISOString() }
      storeUser(state.currentUser)
    }
    return answer.json ?? {}
  })
}

function changeUsername(username: string): Promise<Record<string, unknown>> {
  return withFlag('loadingProfile', async () => {
    const answer = await send(client.getUrl('changeUsername'), jsonInit('POST', { username }, bearer()))
    if (!answer.ok) {
      if (answer.status === 409) throw new Error('Username is already taken')
      const data = answer.json
      if (data?.cooldown_end) {
        const date = new Date(String(data.cooldown_end)).toLocaleDateString()
        throw new Error(`You can only change your username once every 30 days. You can change it again on ${date}`)
      }
      const message = data?.message
      throw new Error(typeof message === 'string' && message ? message : `Username change failed: ${statusLine(answer)}`)
    }
    if (state.currentUser) {
      const now = new Date().toISOString()
      state.currentUser = { ...state.currentUser, username, usernameLastChangedAt: now, updatedAt: now }
      storeUser(state.currentUser)
    }
    return answer.json ?? {}
  })
}

async function getUsernameCooldown(): Promise<Record<string, unknown>> {
  const answer = await send(client.getUrl('usernameCooldown'), { method: 'GET', headers: bearer() })
  if (!answer.ok) throw new Error(`Failed to get username cooldown: ${statusLine(answer)}`)
  return answer.json ?? {}
}

async function checkUsernameAvailability(username: string): Promise<Record<string, unknown>> {
  const url = client.getUrl('checkUsernameAvailability').replace('{username}', encodeURIComponent(username))
  const answer = await send(url, jsonInit('GET'))
  if (!answer.ok) throw new Error(`Failed to check username availability: ${statusLine(answer)}`)
  return answer.json ?? {}
}

function getUserSessions(): Promise<unknown[]> {
  const key = tokenKey('sessions:', state.currentSession?.accessToken, 'no-token')
  return requestCache.fetch(
    key,
    async () => {
      const answer = await send(client.getUrl('sessions'), { method: 'GET', headers: sessionHeaders() })
      if (!answer.ok) throw new Error(`Failed to get user sessions: ${statusLine(answer)}`)
      const list = answer.json ?? JSON.parse(answer.text || '[]')
      return Array.isArray(list) ? list : []
    },
    SESSIONS_TTL,
  )
}

async function revokeSession(sessionId: string): Promise<boolean> {
  const url = client.getUrl('sessionRevoke').replace('{session_id}', encodeURIComponent(sessionId))
  const answer = await send(url, { method: 'POST', headers: sessionHeaders() })
  if (!answer.ok) throw new Error(`Failed to revoke session: ${statusLine(answer)}`)
  return answer.status === 200
}

async function revokeAllOtherSessions(): Promise<boolean> {
  const answer = await send(client.getUrl('sessionsRevokeAll'), { method: 'POST', headers: sessionHeaders() })
  if (!answer.ok) throw new Error(`Failed to revoke all other sessions: ${statusLine(answer)}`)
  return answer.status === 200
}

function verifyMfa(deviceId: string, code: string, isBackupCode = false): Promise<Record<string, unknown>> {
  return withFlag('verifyingMfa', async () => {
    if (!state.mfaSessionId) throw new Error('No MFA session available')
    const mine = generation
    const answer = isBackupCode
      ? await send(client.getUrl('mfaBackupCodeVerify'), jsonInit('POST', { mfa_session_id: state.mfaSessionId, backup_code: code }))
      : await send(client.getUrl('mfaSigninVerify'), jsonInit('POST', { mfa_session_id: state.mfaSessionId, device_id: deviceId, code }))
    if (!answer.ok) throw new Error(serviceMessage(answer, 'MFA verification failed'))
    const data = answerObject(answer, 'MFA verification failed: ')
    needAccessToken(data, 'MFA verification failed: ')
    if (mine === generation) {
      clearMfa()
      takeTokens(data)
    }
    return data
  })
}

function sendMfaEmailCode(deviceId: string): Promise<void> {
  return withFlag('sendingMfaEmail', async () => {
    if (!state.mfaSessionId) throw new Error('No MFA session available')
    const answer = await send(
      client.getUrl('mfaSigninSendEmail'),
      jsonInit('POST', { mfa_session_id: state.mfaSessionId, device_id: deviceId }),
    )
    if (!answer.ok) throw new Error(serviceMessage(answer, 'Failed to send MFA email code'))
  })
}

async function registerHardwareKey(deviceName: string, deviceType = 'hardware'): Promise<Record<string, unknown>> {
  const answer = await send(
    client.getUrl('mfaHardwareStartRegistration'),
    jsonInit('POST', { device_name: deviceName, device_type: deviceType || 'hardware' }, bearer()),
  )
  if (!answer.ok) throw new Error(serviceMessage(answer, 'Failed to start hardware key registration'))
  return answer.json ?? {}
}

async function completeHardwareKeyRegistration(deviceId: string, credential: unknown): Promise<Record<string, unknown>> {
  const answer = await send(
    client.getUrl('mfaHardwareCompleteRegistration'),
    jsonInit('POST', { device_id: deviceId, credential }, bearer()),
  )
  if (!answer.ok) throw new Error(serviceMessage(answer, 'Failed to complete hardware key registration'))
  return answer.json ?? {}
}

function onStorage(event: StorageEvent): void {
  if (!state.currentUser) return
  const ours = event.key === null || event.key === SESSION_KEY || event.key === USER_KEY
  if (ours && event.newValue === null) signOutLocally()
}

function onVisibility(): void {
  if (document.hidden) {
    stopRefreshTimer()
    return
  }
  if (!state.currentSession) return
  startRefreshTimer()
  if (state.currentUser && (localStorage.getItem(SESSION_KEY) === null || localStorage.getItem(USER_KEY) === null)) {
    signOutLocally()
  }
}

function listen(on: boolean): void {
  if (on) {
    window.addEventListener('storage', onStorage)
    document.addEventListener('visibilitychange', onVisibility)
  } else {
    window.removeEventListener('storage', onStorage)
    document.removeEventListener('visibilitychange', onVisibility)
  }
}

const LOADING_MESSAGES: Array<[keyof AuthState, string]> = [
  ['initializing', 'Checking authentication...'],
  ['signingIn', 'Signing you in...'],
  ['signingOut', 'Signing you out...'],
  ['refreshingToken', 'Refreshing session...'],
  ['sendingMfaEmail', 'Sending verification code...'],
  ['verifyingMfa', 'Verifying code...'],
  ['loadingProfile', 'Loading profile...'],
]

const view = readonly(state)
const isAuthenticated = computed(() => state.currentUser !== null)
const loading = computed(() => LOADING_MESSAGES.slice(1).some(([flag]) => state[flag]))
const loadingMessage = computed(() => LOADING_MESSAGES.find(([flag]) => state[flag])?.[1] ?? 'Loading...')

const api = {
  currentUser: computed(() => view.currentUser),
  user: computed(() => view.currentUser),
  currentSession: computed(() => view.currentSession),
  isAuthenticated,
  isInitializing: computed(() => state.initializing),
  isInitialized: computed(() => state.isInitialized),
  isSigningIn: computed(() => state.signingIn),
  isSendingMfaEmail: computed(() => state.sendingMfaEmail),
  isVerifyingMfa: computed(() => state.verifyingMfa),
  loading,
  loadingMessage,
  mfaRequired: computed(() => state.mfaRequired),
  mfaSessionId: computed(() => state.mfaSessionId),
  availableMfaMethods: computed(() => view.availableMfaMethods),
  initialize,
  signIn,
  signOut,
  refreshToken,
  fetchProfile,
  updateProfile,
  updateUserSettings,
  setAvatar,
  changeEmail,
  changeUsername,
  getUsernameCooldown,
  checkUsernameAvailability,
  getUserSessions,
  revokeSession,
  revokeAllOtherSessions,
  verifyMfa,
  sendMfaEmailCode,
  registerHardwareKey,
  completeHardwareKeyRegistration,
}

export type AccountAuth = typeof api

// `_options` is accepted for symmetry with the other composables: the session store is
// page-wide, so it always talks to the page's configured service.
export function useAccountAuth(_options?: MaybeRefOrGetter<AccountConfigOptions | undefined>): AccountAuth {
  if (!started) {
    started = true
    void initialize()
  }
  // One pair of listeners for the page, held while any component uses the client (and for good
  // once a caller outside a component has asked): the browser keeps a single registration of
  // the same handler, so a pair per caller would be dropped by the first unmount.
  if (getCurrentInstance()) {
    if (users++ === 0) listen(true)
    onUnmounted(() => {
      users--
      if (users === 0) {
        if (!heldOutside) listen(false)
        stopRefreshTimer()
        requestCache.clear()
      }
    })
  } else {
    heldOutside = true
    listen(true)
  }
  return api
}

/** Test support: forget the page-wide state as if the page had been reloaded. */
export function resetAccountAuthForTests(): void {
  forgetSession()
  Object.assign(state, freshState())
  listen(false)
  started = false
  users = 0
  heldOutside = false
}

/** Test support: whether the refresh timer is armed. */
export const refreshTimerArmed = () => refreshTimer !== null

/** Test support: whether a debounced write of the current user is waiting. */
export const userWritePending = () => userWriteTimer !== null
