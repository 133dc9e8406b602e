// The account feature's pure pieces: configuration and addresses, the request cache, user and
// method mapping, relative times, backup-code formatting, menu placement, provider addresses.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { useAccountConfig, DEFAULT_BASE_URL } from './config'
import { RequestCache } from './cache'
import { displayName, normalizeUser } from './types'
import { formatLongRelative, formatShortRelative } from './time'
import { formatBackupCode } from './backupCode'
import { authUrlRefusal, isFollowableAuthUrl } from './safeUrl'
import { placeMenu } from './components/menuPlacement'
import { getDeviceTypeName } from './useMfaDevices'

afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
  document.documentElement.removeAttribute('style')
})

describe('account configuration', () => {
  it('the default base URL is a name under ".invalid", which never resolves', () => {
    expect(new URL(DEFAULT_BASE_URL).hostname.endsWith('.invalid')).toBe(true)
    expect(new URL(DEFAULT_BASE_URL).protocol).toBe('https:')
  })

  it.each([
    ['a trailing "/" and an override without a leading "/"', 'https://svc.test/', { signIn: 'custom/in' }, 'signIn', 'https://svc.test/custom/in'],
    ['a path prefix and a default path', 'https://svc.test/auth', {}, 'refresh', 'https://svc.test/auth/api/v1/auth/refresh'],
    ['a text that is no key is a path', 'https://svc.test', {}, 'plain/path', 'https://svc.test/plain/path'],
  ])('builds one address from %s', (_, baseUrl, endpoints, key, url) => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    expect(useAccountConfig({ baseUrl, endpoints }).getUrl(key)).toBe(url)
    expect(debug).toHaveBeenCalledWith(`[Quorvel Auth] Constructing URL for endpoint "${key}": ${url}`)
  })

  it('an empty base URL fails with its text', () => {
    expect(() => useAccountConfig({ baseUrl: '' }).getUrl('signIn')).toThrow('Base URL is required in configuration')
  })

  it('computing the configuration sets the accent and the squircle switch on the document', () => {
    const { config } = useAccountConfig({ useSquircle: false, accentColor: '#123456' })
    expect(document.documentElement.style.getPropertyValue('--quorvel-accent')).toBe('')
    void config.value
    const style = document.documentElement.style
    expect([style.getPropertyValue('--quorvel-accent'), style.getPropertyValue('--quorvel-allow-squircle')]).toEqual(['#123456', '0'])
  })

  it('a page-level object that cannot be read is reported and ignored', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    Object.defineProperty(window, '__QUORVEL_CONFIG__', { configurable: true, get: () => { throw new Error('denied') } })
    try {
      expect(useAccountConfig().config.value.baseUrl).toBe(DEFAULT_BASE_URL)
      expect(error).toHaveBeenCalledWith('[Quorvel Auth] Error accessing runtime configuration:', expect.any(Error))
    } finally {
      delete (window as { __QUORVEL_CONFIG__?: unknown }).__QUORVEL_CONFIG__
    }
  })
})

describe('request cache', () => {
  it('hands concurrent readers one promise and forgets it one lifetime after it settles', async () => {
    vi.useFakeTimers()
    const cache = new RequestCache()
    let calls = 0
    const producer = () => Promise.resolve(++calls)
    const a = cache.fetch('k', producer, 1000)
    const b = cache.fetch('k', producer, 1000)
    expect(a).toBe(b)
    await a
    await vi.advanceTimersByTimeAsync(999)
    expect(cache.size).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(cache.size).toBe(0)
    expect(await cache.fetch('k', producer, 1000)).toBe(2)
  })

  it('a failure is forgotten too, and invalidate and clear drop entries', async () => {
    vi.useFakeTimers()
    const cache = new RequestCache()
    await cache.fetch('bad', () => Promise.reject(new Error('x')), 50).catch(() => {})
    await vi.advanceTimersByTimeAsync(50)
    expect(cache.size).toBe(0)
    void cache.fetch('a', () => new Promise(() => {}))
    void cache.fetch('b', () => new Promise(() => {}))
    cache.invalidate('a')
    expect(cache.size).toBe(1)
    cache.clear()
    expect(cache.size).toBe(0)
  })
})

describe('users', () => {
  it('normalises snake_case first, camelCase second, with the defaults', () => {
    vi.useFakeTimers({ now: new Date('2026-03-01T12:00:00Z') })
    expect(normalizeUser({ id: 7, email: 'a@b.c', first_name: '', firstName: 'Ada', avatar: 'x.png', mfa_enabled: false, mfaEnabled: true })).toEqual({
      id: '7',
      email: 'a@b.c',
      firstName: 'Ada',
      lastName: '',
      avatar: 'x.png',
      mfaEnabled: false,
      emailVerified: false,
      passwordUpdatedAt: undefined,
      settings: {},
      xp: 0,
      level: 1,
      next_level_xp: 4,
      username: undefined,
      usernameLastChangedAt: undefined,
      createdAt: undefined,
      updatedAt: '2026-03-01T12:00:00.000Z',
    })
  })

  it.each([
    [{ username: 'u', firstName: 'F', lastName: 'L', email: 'e' }, 'u'],
    [{ firstName: 'F', lastName: 'L', email: 'e' }, 'F L'],
    [{ firstName: 'F', email: 'e' }, 'F'],
    [{ lastName: 'L', email: 'e' }, 'e'],
    [{}, 'User'],
    [null, 'User'],
  ])('names %j as "%s"', (user, name) => {
    expect(displayName(user as never)).toBe(name)
  })

  it.each([
    ['totp', 'Authenticator App'],
    ['email', 'Email Verification'],
    ['hardware', 'Hardware Key'],
    ['passkey', 'Passkey'],
    ['sms', 'Unknown'],
  ])('device type %s is "%s"', (type, name) => expect(getDeviceTypeName(type)).toBe(name))
})

describe('relative times', () => {
  const now = new Date('2026-06-30T12:00:00Z').getTime()
  const ago = (ms: number) => new Date(now - ms).toISOString()
  const MIN = 60_000
  const DAY = 86_400_000
  it.each([
    [null, 'Unknown', 'Never'],
    ['not a date', 'Unknown', 'Never'],
    [ago(59_000), 'Just now', 'Today'],
    [ago(5 * MIN), '5m ago', 'Today'],
    [ago(23 * 60 * MIN), '23h ago', 'Today'],
    [ago(DAY), '1d ago', 'Yesterday'],
    [ago(6 * DAY), '6d ago', '6 days ago'],
    [ago(29 * DAY), '4w ago', '29 days ago'],
    [ago(45 * DAY), '1mo ago', '1 month ago'],
    [ago(364 * DAY), '12mo ago', '12 months ago'],
    [ago(365 * DAY), '1y ago', '1 year ago'],
    [ago(800 * DAY), '2y ago', '2 years ago'],
  ])('%s: "%s" and "%s"', (value, short, long) => {
    expect(formatShortRelative(value, now)).toBe(short)
    expect(formatLongRelative(value, now)).toBe(long)
  })
})

describe('backup codes', () => {
  it.each([
    ['ABCD1234XYZ', 'abcd-1234'],
    ['ab cd!', 'abcd'],
    ['abcd-12', 'abcd-12'],
    ['abcd-12345', null],
    ['abcde', 'abcd-e'],
  ])('"%s" becomes %j', (typed, kept) => expect(formatBackupCode(typed)).toBe(kept))
})

describe('provider addresses', () => {
  it.each([
    ['https://accounts.example/o/auth?x=1', true],
    ['http://127.0.0.1:8080/cb', true],
    ['http://localhost/cb', true],
    ['http://[::1]:9/cb', true],
    ['http://accounts.example/o/auth', false],
    ['javascript:alert(1)', false],
    ['JavaScript:alert(1)', false],
    ['data:text/html,<script>1</script>', false],
    ['file:///etc/passwd', false],
    ['belvarro://localhost/', false],
    ['/relative/path', false],
    ['', false],
  ])('%s is followed: %s', (url, followed) => expect(isFollowableAuthUrl(url)).toBe(followed))

  it.each([
    ['https://accounts.example/o/auth', null],
    ['http://accounts.example/o/auth', 'its sign-in address uses plain http to another computer; only https is followed'],
    ['javascript:alert(1)', 'its sign-in address uses "javascript:", not https'],
    ['file:///etc/passwd', 'its sign-in address uses "file:", not https'],
    ['/relative/path', 'its sign-in address is not a valid address'],
    ['', 'it has no sign-in address'],
  ])('%s is refused because: %s', (url, reason) => expect(authUrlRefusal(url)).toBe(reason))
})

describe('menu placement', () => {
  const window = { width: 900, height: 700 }
  const panel = { width: 288, height: 100 }
  it.each([
    ['below, right edges aligned', { top: 100, bottom: 150, left: 400, right: 700 }, { top: 158, left: 412, above: false }],
    ['above when it does not fit below', { top: 550, bottom: 640, left: 400, right: 700 }, { top: 442, left: 412, above: true }],
    ['pushed inside from the left edge', { top: 40, bottom: 100, left: 10, right: 210 }, { top: 108, left: 8, above: false }],
    ['below and clamped when it fits nowhere', { top: 50, bottom: 640, left: 400, right: 700 }, { top: 592, left: 412, above: false }],
  ])('%s', (_, card, place) => expect(placeMenu(card, panel, window)).toEqual(place))
})
