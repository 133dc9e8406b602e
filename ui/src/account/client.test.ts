// The account client against a real HTTP service (the test stand-in on a loopback port).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { startFakeAccountService, type FakeAccountService } from './testing/fake-service.mjs'
import {
  SESSION_KEY,
  USER_KEY,
  refreshTimerArmed,
  resetAccountAuthForTests,
  useAccountAuth,
  userWritePending,
} from './useAccountAuth'
import { navigation } from './navigation'

let service: FakeAccountService
const PASSWORD = 'correct horse battery'

beforeAll(async () => {
  service = await startFakeAccountService()
  window.__QUORVEL_CONFIG__ = { baseUrl: service.url, onSignOutUrl: '/signed-out' }
})
afterAll(() => service.close())

beforeEach(() => {
  localStorage.clear()
  resetAccountAuthForTests()
  service.requests.length = 0
  service.state.users.clear()
  service.state.refreshFails = false
  service.addUser({ email: 'ada@example.com', password: PASSWORD, first_name: 'Ada', last_name: 'Lovelace', xp: 3, level: 2 })
})
afterEach(() => vi.restoreAllMocks())

async function settled(auth = useAccountAuth()) {
  await vi.waitFor(() => expect(auth.isInitializing.value).toBe(false))
  return auth
}

describe('sign-in', () => {
  it('takes the tokens, stores session and user together, and arms the refresh timer', async () => {
    const auth = await settled()
    const before = Date.now()
    const answer = await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    expect(answer.access_token).toBeTypeOf('string')
    expect(auth.currentUser.value).toMatchObject({ firstName: 'Ada', lastName: 'Lovelace', xp: 3, level: 2, next_level_xp: 4 })
    const stored = JSON.parse(localStorage.getItem(SESSION_KEY)!)
    expect(stored.accessToken).toBe(answer.access_token)
    const expiry = new Date(stored.expiresAt).getTime()
    expect(expiry - before).toBeGreaterThanOrEqual(300_000)
    expect(expiry - Date.now()).toBeLessThanOrEqual(300_000)
    expect(JSON.parse(localStorage.getItem(USER_KEY)!).email).toBe('ada@example.com')
    expect(refreshTimerArmed()).toBe(true)
    const [request] = service.calls('/api/v1/auth/sign-in')
    expect(request.body).toEqual({ email: 'ada@example.com', password: PASSWORD })
    expect(request.headers['content-type']).toBe('application/json')
  })

  it.each([
    [401, 'Invalid email or password'],
    [403, 'Please verify your email address before signing in'],
    [500, 'Sign in failed: 500 Internal Server Error'],
    [429, 'Sign in failed: 429 Too Many Requests'],
  ])('status %i fails with "%s" and stores nothing', async (status, text) => {
    const auth = await settled()
    service.script('POST', '/api/v1/auth/sign-in', { status, body: { message: 'ignored' } })
    await expect(auth.signIn({ email: 'ada@example.com', password: PASSWORD })).rejects.toThrow(text)
    expect(auth.isSigningIn.value).toBe(false)
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
  })

  it.each([
    ['broken JSON', '{"access_token": "abc", garbage', "Sign in failed: the service's answer could not be read"],
    ['an HTML page', '<html>oops</html>', "Sign in failed: the service's answer could not be read"],
    ['JSON without tokens', { user: { id: 'u', email: 'ada@example.com' } }, "Sign in failed: the service's answer holds no access token"],
  ])('a 200 answer with %s fails, signs nobody in and stores nothing', async (_what, body, text) => {
    const auth = await settled()
    service.script('POST', '/api/v1/auth/sign-in', { status: 200, body })
    await expect(auth.signIn({ email: 'ada@example.com', password: PASSWORD })).rejects.toThrow(text)
    expect(auth.isAuthenticated.value).toBe(false)
    expect(auth.currentSession.value).toBeNull()
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
    expect(localStorage.getItem(USER_KEY)).toBeNull()
  })

  it("a network failure keeps the fetch implementation's own text", async () => {
    const auth = await settled()
    service.script('POST', '/api/v1/auth/sign-in', { drop: true, times: 2 })
    const expected = await fetch(`${service.url}/api/v1/auth/sign-in`, { method: 'POST' }).then(
      () => 'answered',
      (e: Error) => e.message,
    )
    await expect(auth.signIn({ email: 'ada@example.com', password: PASSWORD })).rejects.toThrow(expected)
    expect(auth.isSigningIn.value).toBe(false)
    expect(auth.isAuthenticated.value).toBe(false)
  })

  it('a second-factor answer lists the methods with their fallback names and stores nothing', async () => {
    service.addUser({
      email: 'two@example.com',
      password: PASSWORD,
      mfa: {
        code: '123456',
        methods: [
          { device_id: 'd1', device_type: 'totp' },
          { device_id: 'd2', device_type: 'email' },
          { device_id: 'd3', device_type: 'hardware' },
          { device_id: 'd4', device_type: 'sms' },
          { device_id: 'd5', device_type: 'totp', device_name: 'Pixel' },
        ],
      },
    })
    const auth = await settled()
    const answer = await auth.signIn({ email: 'two@example.com', password: PASSWORD })
    expect(answer.mfa_required).toBe(true)
    expect(auth.mfaRequired.value).toBe(true)
    expect(auth.availableMfaMethods.value.map((m) => [m.id, m.device_name, m.is_active])).toEqual([
      ['d1', 'Authenticator App', true],
      ['d2', 'Email Verification', true],
      ['d3', 'Security Key', true],
      ['d4', 'Sms Authentication', true],
      ['d5', 'Pixel', true],
    ])
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
    await expect(auth.verifyMfa('d1', '000000')).rejects.toThrow('Invalid code')
    await auth.verifyMfa('d1', '123456')
    expect(auth.mfaRequired.value).toBe(false)
    expect(auth.currentUser.value?.email).toBe('two@example.com')
    expect(localStorage.getItem(SESSION_KEY)).not.toBeNull()
  })

  it('the second-factor operations need a second-factor session', async () => {
    const auth = await settled()
    await expect(auth.verifyMfa('d1', '123456')).rejects.toThrow('No MFA session available')
    await expect(auth.sendMfaEmailCode('d1')).rejects.toThrow('No MFA session available')
    expect(service.requests).toHaveLength(0)
  })
})

describe('start-up from storage', () => {
  it('without stored keys ends signed out and makes no request', async () => {
    const auth = await settled()
    expect(auth.isAuthenticated.value).toBe(false)
    expect(service.requests).toHaveLength(0)
  })

  it.each([
    ['unreadable JSON', '{nope', '{}'],
    ['expired without refresh token', JSON.stringify({ accessToken: 'a', refreshToken: '', expiresAt: '2000-01-01T00:00:00Z' }), '{}'],
  ])('%s removes both keys', async (_, session, user) => {
    localStorage.setItem(SESSION_KEY, session)
    localStorage.setItem(USER_KEY, user)
    const auth = await settled()
    expect(auth.isAuthenticated.value).toBe(false)
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
    expect(localStorage.getItem(USER_KEY)).toBeNull()
    expect(service.requests).toHaveLength(0)
  })

  it('an expired session whose refresh fails signs out locally and goes to the sign-out page', async () => {
    const go = vi.spyOn(navigation, 'go').mockImplementation(() => {})
    localStorage.setItem(SESSION_KEY, JSON.stringify({ accessToken: 'a', refreshToken: 'stale', expiresAt: '2000-01-01T00:00:00Z' }))
    localStorage.setItem(USER_KEY, JSON.stringify({ email: 'ada@example.com' }))
    const auth = await settled()
    expect(service.calls('/api/v1/auth/refresh')).toHaveLength(1)
    expect(auth.isAuthenticated.value).toBe(false)
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
    expect(go).toHaveBeenCalledWith('/signed-out')
  })
})

describe('refresh', () => {
  it('two callers at the same moment share one request and both get its result', async () => {
    const auth = await settled()
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    let release!: () => void
    service.script('POST', '/api/v1/auth/refresh', { gate: new Promise<void>((r) => (release = r)) })
    const first = auth.refreshToken()
    const second = auth.refreshToken()
    await service.waitFor('/api/v1/auth/refresh')
    release()
    expect(await Promise.all([first, second])).toEqual([true, true])
    expect(service.calls('/api/v1/auth/refresh')).toHaveLength(1)
  })

  it('a refresh answer arriving after sign-out does not sign the page back in', async () => {
    const auth = await settled()
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    let release!: () => void
    service.script('POST', '/api/v1/auth/refresh', { gate: new Promise<void>((r) => (release = r)) })
    const pending = auth.refreshToken()
    await service.waitFor('/api/v1/auth/refresh')
    await auth.signOut()
    release()
    expect(await pending).toBe(false)
    expect(auth.currentSession.value).toBeNull()
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
  })

  it('without a refresh token resolves false without a request', async () => {
    const auth = await settled()
    expect(await auth.refreshToken()).toBe(false)
    expect(service.requests).toHaveLength(0)
  })
})

describe('the refresh timer and the components that use the client', () => {
  const User = defineComponent({ setup: () => (useAccountAuth(), () => h('i')) })

  it('other windows and visibility are heard while any component is mounted, not after the last', async () => {
    vi.spyOn(navigation, 'go').mockImplementation(() => {})
    let auth!: ReturnType<typeof useAccountAuth>
    const Holder = defineComponent({ setup: () => ((auth = useAccountAuth()), () => h('i')) })
    const a = mount(Holder)
    const b = mount(User)
    await vi.waitFor(() => expect(auth.isInitializing.value).toBe(false))
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    b.unmount()
    localStorage.removeItem(USER_KEY)
    window.dispatchEvent(new StorageEvent('storage', { key: USER_KEY, newValue: null }))
    expect(auth.isAuthenticated.value).toBe(false)
    expect(localStorage.getItem(SESSION_KEY)).toBeNull()
    a.unmount()
    // Mounted again, the page listens again.
    const c = mount(Holder)
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    window.dispatchEvent(new StorageEvent('storage', { key: SESSION_KEY, newValue: null }))
    expect(auth.isAuthenticated.value).toBe(false)
    c.unmount()
  })

  it('keeps running until the last component has unmounted', async () => {
    const auth = await settled()
    const a = mount(User)
    const b = mount(User)
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    expect(refreshTimerArmed()).toBe(true)
    b.unmount()
    expect(refreshTimerArmed()).toBe(true)
    a.unmount()
    expect(refreshTimerArmed()).toBe(false)
  })
})

describe('answers to a signed-in user that cannot be read', () => {
  it.each([
    ['updateProfile', '/api/v1/user/profile', 'Profile update failed: ', (auth: ReturnType<typeof useAccountAuth>) => auth.updateProfile({ firstName: 'X', lastName: 'Y' })],
    ['updateUserSettings', '/api/v1/user/settings', 'Settings update failed: ', (auth: ReturnType<typeof useAccountAuth>) => auth.updateUserSettings({ levelUpSounds: false })],
  ])('%s answered 200 with HTML fails and keeps the current and the stored user', async (_name, path, prefix, run) => {
    const auth = await settled()
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    const before = { current: auth.currentUser.value, stored: localStorage.getItem(USER_KEY) }
    service.script('POST', path, { status: 200, body: '<html>oops</html>' })
    await expect(run(auth)).rejects.toThrow(`${prefix}the service's answer could not be read`)
    expect(auth.currentUser.value).toEqual(before.current)
    // An accepted update would be written 300 ms later; none is waiting.
    expect(userWritePending()).toBe(false)
    expect(localStorage.getItem(USER_KEY)).toBe(before.stored)
  })
})

describe('secrets stay out of the console', () => {
  it('no console line and no error text carries a token or a password', async () => {
    const lines: string[] = []
    for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
        lines.push(args.map((a) => (a instanceof Error ? a.message : typeof a === 'string' ? a : JSON.stringify(a))).join(' '))
      })
    }
    const auth = await settled()
    const failures: string[] = []
    const answer = await auth.signIn({ email: 'ada@example.com', password: PASSWORD })
    await auth.refreshToken()
    await auth.fetchProfile()
    service.script('POST', '/api/v1/auth/sign-in', { status: 401 })
    await auth.signIn({ email: 'ada@example.com', password: PASSWORD }).catch((e: Error) => failures.push(e.message))
    const session = auth.currentSession.value!
    const secrets = [PASSWORD, answer.access_token as string, answer.refresh_token as string, session.accessToken, session.refreshToken]
    expect(lines.some((l) => l.startsWith('[Quorvel Auth] Constructing URL for endpoint "signIn": '))).toBe(true)
    for (const text of [...lines, ...failures]) for (const secret of secrets) expect(text).not.toContain(secret)
  })
})

describe('second-factor devices and providers', () => {
  it('activeMfaDevices leaves out security keys and passkeys, and the failure texts follow the answer', async () => {
    const { useMfaDevices } = await import('./useMfaDevices')
    service.route('GET', '/api/v1/mfa/devices', () => ({
      status: 200,
      body: {
        mfa_enabled: true,
        devices: [
          { id: 'a', device_type: 'totp', is_active: true },
          { id: 'b', device_type: 'email', is_active: false },
          { id: 'c', device_type: 'hardware', is_active: true },
          { id: 'd', device_type: 'passkey', is_active: true },
        ],
      },
    }))
    const devices = useMfaDevices()
    await devices.fetchMfaDevices()
    expect(devices.activeMfaDevices.value.map((d) => d.id)).toEqual(['a'])
    expect(devices.mfaEnabled.value).toBe(true)
    for (const [answer, text] of [
      [{ status: 400, body: { error: { message: 'Bad device' }, message: 'other' } }, 'Bad device'],
      [{ status: 400, body: { message: 'Plain message' } }, 'Plain message'],
      [{ status: 502, body: 'gateway down' }, 'gateway down'],
      [{ status: 500, body: {} }, 'Request failed: 500 Internal Server Error'],
    ] as const) {
      service.script('POST', '/api/v1/mfa/device/disable', answer)
      await expect(devices.disableMfaDevice('a')).rejects.toThrow(text)
    }
    expect(devices.loading.value).toBe(false)
  })

  it('providers: the redirect address gets the origin, a list is reused, failures keep their text', async () => {
    const { useOAuthProviders, resetOAuthProvidersForTests } = await import('./useOAuthProviders')
    resetOAuthProvidersForTests()
    service.state.providers = [{ id: 'g', name: 'g', enabled: true }, { id: 'h', name: 'h', enabled: false }]
    const oauth = useOAuthProviders({ redirectUrl: '/after' })
    await oauth.fetchProviders()
    await oauth.fetchProviders()
    const calls = service.calls('/api/v1/oauth/providers')
    expect(calls).toHaveLength(1)
    expect(calls[0].query.redirect_url).toBe(`${location.origin}/after`)
    expect(oauth.enabledProviders.value.map((p) => p.id)).toEqual(['g'])
    expect(() => oauth.redirectToProvider('g')).toThrow("No auth URL configured for provider 'g'")
    expect(() => oauth.redirectToProvider('zz')).toThrow("OAuth provider 'zz' not found")
    const other = useOAuthProviders({ redirectUrl: '/elsewhere' })
    service.script('GET', '/api/v1/oauth/providers', { status: 503, body: { error: { message: 'Maintenance' } } })
    await other.fetchProviders()
    expect(other.error.value).toBe('Maintenance')
    service.script('GET', '/api/v1/oauth/providers', { status: 503, body: {} })
    await other.fetchProviders()
    expect(other.error.value).toBe('HTTP 503: Service Unavailable')
    expect(other.providers.value).toEqual([])
  })
})
