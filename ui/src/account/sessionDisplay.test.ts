import { describe, expect, it } from 'vitest'
import { sessionLocation, sessionStarted, sessionStatistics, sessionTitle } from './sessionDisplay'

const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0 Mobile Safari/537.36'
const IPAD = 'Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 Version/17.4 Safari/604.1'
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Version/17.4 Safari/605.1.15'
const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36'
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36'
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15'

describe('session titles', () => {
  it.each([
    ['an Android agent, which also names Linux', ANDROID, 'Mobile Device'],
    ['an iPhone, which also names Mac OS', IPHONE, 'Mobile Device'],
    ['an iPad, which also names Mac OS', IPAD, 'iPad'],
    ['a Mac', MAC, 'Mac'],
    ['Windows', WINDOWS, 'Windows PC'],
    ['a Linux desktop', LINUX, 'Linux'],
    ['an agent naming nothing known', 'curl/8.5.0', 'Unknown Device'],
    ['no agent', undefined, 'Unknown Device'],
  ])('%s', (_, agent, title) => {
    expect(sessionTitle({ id: 's', user_agent: agent })).toBe(title)
  })

  it('prefers the device name over the agent', () => {
    expect(sessionTitle({ id: 's', device_name: 'Work laptop', user_agent: WINDOWS })).toBe('Work laptop')
  })
})

describe('session locations and statistics', () => {
  it.each([
    [{ city: 'Vienna', region: 'Vienna', country: 'Austria', ip_address: '10.0.0.1' }, 'Vienna, Vienna, Austria'],
    [{ city: 'Graz', country: 'Austria' }, 'Graz, Austria'],
    [{ city: '', region: null, ip_address: '192.0.2.7' }, '192.0.2.7'],
    [{}, 'Unknown Location'],
  ])('%o is shown as %s', (parts, text) => {
    expect(sessionLocation({ id: 's', ...parts })).toBe(text)
  })

  it('counts sessions, active devices and distinct known locations', () => {
    const stats = sessionStatistics([
      { id: 'a', is_current: true, city: 'Vienna', country: 'Austria' },
      { id: 'b', last_activity_at: '2026-01-01T00:00:00Z', city: 'Vienna', country: 'Austria' },
      { id: 'c', ip_address: '192.0.2.7' },
      { id: 'd' },
    ])
    expect(stats).toEqual({ total: 4, activeDevices: 2, locations: 2 })
    expect(sessionStatistics([{ id: 'x' }]).locations).toBe(0)
  })

  it('writes the start as a local date with short month and two-digit time, or Unknown', () => {
    const created = '2026-03-04T05:06:00Z'
    expect(sessionStarted({ id: 's', created_at: created })).toBe(
      new Date(created).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    )
    expect(sessionStarted({ id: 's', created_at: created })).toMatch(/2026/)
    expect(sessionStarted({ id: 's' })).toBe('Unknown')
    expect(sessionStarted({ id: 's', created_at: 'not a date' })).toBe('Unknown')
  })
})
