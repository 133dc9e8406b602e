import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import Main from './Main.vue'
import Settings from '../pages/Settings.vue'
import Notifications from '../pages/Notifications.vue'
import Dashboard from '../pages/Dashboard.vue'
import Logs from '../pages/Logs.vue'
import { recordConsole, useBridge } from '../testing/harness'
import type { MockBridgeControl } from '../testing/mock-bridge.js'
import { defaultConfig, type Config, type NotificationProfile } from '../types'

let bridge: MockBridgeControl
let wrapper: VueWrapper | undefined
let consoleRecords: ReturnType<typeof recordConsole>

const SECRET_PASSWORD = 'pw-Hunter2-secret'
const SECRET_TOKEN = 'tok-eyJhbGciOi-secret'

function storedConfig(): Config {
  const config = defaultConfig()
  config.mqtt = { broker: 'broker.lan', port: 1884, username: 'ha', password: SECRET_PASSWORD }
  config.homeassistant = { url: 'http://ha.lan:8123', access_token: SECRET_TOKEN }
  return config
}

const PROFILES: NotificationProfile[] = [
  { name: 'door', title: 'Door', message: 'Ding', sound_path: '/s/door.wav', image_path: '/i/door.png', enabled: true, volume: 0.5, muted: false },
  { name: 'mail', title: 'Mail', message: 'New mail', sound_path: null, image_path: null, enabled: false, volume: 1, muted: true },
]

// Calls as short strings: "key" for commands, "listen:event" for subscriptions.
const trace = () =>
  bridge.calls.map((c) =>
    c.key === 'plugin:event|listen' ? `listen:${c.args.event}` : c.key === 'plugin:event|unlisten' ? `unlisten:${c.args.event}` : c.key,
  )

async function start() {
  wrapper = mount(Main, { attachTo: document.body })
  await vi.advanceTimersByTimeAsync(0)
  await flushPromises()
  return wrapper
}

function settingsPage() {
  return wrapper!.findComponent(Settings)
}

beforeEach(() => {
  vi.useFakeTimers()
  bridge = useBridge({
    label: 'main',
    replies: {
      get_app_settings: { value: { autoStart: false, startMinimized: false, minimizeToTray: true, masterVolume: 80, countdownDuration: 25 } },
      get_config: { value: storedConfig() },
      get_connection_status: { value: { connected: false, message: 'Connecting...' } },
      get_logs: { value: ['a', 'b'] },
      get_notification_profiles: { value: PROFILES },
      'plugin:app|version': { value: '0.1.3' },
      send_trigger: { value: 'Sent trigger: user_idle' },
    },
  })
  consoleRecords = recordConsole()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('main page start-up', () => {
  it('sends its start-up commands in order and checks for updates 5 s after show_window answered', async () => {
    bridge.reply('show_window', { value: null, delay: 1000 })
    await start()
    await vi.advanceTimersByTimeAsync(1000)
    expect(trace()).toEqual([
      'listen:window-moved',
      'listen:window-resized',
      'get_app_settings',
      'get_config',
      'listen:connection-status-changed',
      'listen:show-countdown',
      'listen:config-changed',
      'get_connection_status',
      'get_logs',
      'get_notification_profiles',
      'show_window',
    ])
    await vi.advanceTimersByTimeAsync(4999)
    expect(bridge.callsOf('check_for_updates')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.callsOf('check_for_updates')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(30 * 60 * 1000)
    expect(bridge.callsOf('check_for_updates')).toHaveLength(2)
  })

  it('issues its start-up reads together and shows the window only once the slowest has answered', async () => {
    const answers: Record<string, unknown> = {
      get_app_settings: { autoStart: false, startMinimized: false, minimizeToTray: true, masterVolume: 80, countdownDuration: 25 },
      get_config: storedConfig(),
      get_connection_status: { connected: false, message: 'Connecting...' },
      get_logs: ['a', 'b'],
      get_notification_profiles: PROFILES,
    }
    const READS = Object.keys(answers)
    for (const key of READS) bridge.reply(key, { value: answers[key], delay: key === 'get_logs' ? 3000 : 1000 })
    wrapper = mount(Main, { attachTo: document.body })
    await vi.advanceTimersByTimeAsync(0)
    // every read is out before the first answer
    expect(bridge.keys().filter((k) => READS.includes(k))).toEqual(READS)
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.keys()).not.toContain('show_window')
    expect(wrapper.get('[data-testid="connection-pill"]').text()).toBe('Disconnected')
    expect(consoleRecords.map((r) => r.text)).toContain('Initial status from memory: {"connected":false,"message":"Connecting..."}')
    await vi.advanceTimersByTimeAsync(1999)
    expect(bridge.keys()).not.toContain('show_window')
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(bridge.keys().slice(-1)).toEqual(['show_window'])
    await wrapper.findAll('button[role="tab"]').find((b) => b.text() === 'Logs')!.trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(Logs).props('logs')).toEqual(['a', 'b'])
  })

  it('still shows the window when every start-up read fails', async () => {
    for (const key of ['get_app_settings', 'get_config', 'get_connection_status', 'get_logs', 'get_notification_profiles']) {
      bridge.reply(key, { error: `${key} broke` })
    }
    await start()
    expect(bridge.keys().slice(-1)).toEqual(['show_window'])
    const errors = consoleRecords.filter((r) => r.level === 'error').map((r) => r.text)
    expect(errors).toEqual([
      'Failed to load settings: get_app_settings broke',
      'Failed to load config: get_config broke',
      'Failed to get connection status: get_connection_status broke',
      'Failed to get logs: get_logs broke',
      'Failed to load profiles: get_notification_profiles broke',
    ])
    expect(wrapper!.findComponent(Dashboard).text()).toContain('Disconnected')
  })

  it('ends its subscriptions and the periodic check on unmount', async () => {
    await start()
    wrapper!.unmount()
    wrapper = undefined
    expect(trace().filter((t) => t.startsWith('unlisten:')).sort()).toEqual([
      'unlisten:config-changed',
      'unlisten:connection-status-changed',
      'unlisten:show-countdown',
      'unlisten:window-moved',
      'unlisten:window-resized',
    ])
    bridge.clear()
    await vi.advanceTimersByTimeAsync(2 * 30 * 60 * 1000)
    // The one-time first check is not cancelled; the periodic one is.
    expect(bridge.callsOf('check_for_updates')).toHaveLength(1)
  })
})

describe('main page events', () => {
  it.each([
    [{ action: 'lock', duration: 10 }, { action: 'lock', duration: 25 }],
    [{ action: 'shutdown', duration: 0 }, { action: 'shutdown', duration: 25 }],
    [{ action: 'restart' }, { action: 'restart', duration: 25 }],
  ])('show-countdown %j opens the countdown with %j', async (payload, args) => {
    await start()
    bridge.emit('show-countdown', payload)
    await flushPromises()
    expect(bridge.callsOf('show_countdown_window').map((c) => c.args)).toEqual([args])
  })

  it('a countdown that arrives before the settings waits for them and lasts the user\'s length', async () => {
    bridge.reply('get_app_settings', {
      value: { autoStart: false, startMinimized: false, minimizeToTray: true, masterVolume: 80, countdownDuration: 25 },
      delay: 1000,
    })
    await start()
    // Kept by the shell until this page listened: it comes at once, the settings not yet.
    bridge.emit('show-countdown', { action: 'lock', duration: 10 })
    await flushPromises()
    expect(bridge.callsOf('show_countdown_window')).toEqual([])
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(bridge.callsOf('show_countdown_window').map((c) => c.args)).toEqual([{ action: 'lock', duration: 25 }])
  })

  it('connection-status-changed changes the pill and the badge at once, the log list not', async () => {
    await start()
    bridge.clear()
    bridge.emit('connection-status-changed', { connected: true, message: 'Connected to Home Assistant' })
    await flushPromises()
    expect(wrapper!.get('[data-testid="connection-pill"]').text()).toBe('Connected')
    expect(wrapper!.get('[data-testid="status-badge"]').text()).toBe('Connected to Home Assistant')
    expect(bridge.keys()).toEqual([])
  })

  it('config-changed reloads the configuration', async () => {
    await start()
    const changed = storedConfig()
    changed.mqtt.broker = 'other.lan'
    bridge.reply('get_config', { value: changed })
    bridge.clear()
    bridge.emit('config-changed', null)
    await flushPromises()
    expect(bridge.keys()).toEqual(['get_config'])
    await wrapper!.findAll('button[role="tab"]').find((b) => b.text() === 'Settings')!.trigger('click')
    await flushPromises()
    expect((settingsPage().props('config') as Config).mqtt.broker).toBe('other.lan')
  })
})

describe('saving configuration and settings', () => {
  async function openSettings() {
    await start()
    await wrapper!.findAll('button[role="tab"]').find((b) => b.text() === 'Settings')!.trigger('click')
    await flushPromises()
    return settingsPage()
  }

  it.each([
    ['mqtt', 'broker', 'x.lan', true],
    ['mqtt', 'port', 1883, true],
    ['triggers', 'idle_timeout', 600, false],
    ['actions', 'allow_lock', false, false],
  ])('saving %s.%s sends the whole configuration; restart alert: %s', async (section, key, value, alert) => {
    const page = await openSettings()
    bridge.clear()
    page.vm.$emit('updateConfig', section, key, value)
    await flushPromises()
    const sent = bridge.callsOf('update_config')[0].args.config as Config
    const expected = storedConfig() as unknown as Record<string, Record<string, unknown>>
    expected[section][key] = value
    expect(sent).toEqual(expected)
    expect(wrapper!.find('[data-testid="restart-alert"]').exists()).toBe(alert)
  })

  it('the restart alert restarts the program or goes away when dismissed', async () => {
    const page = await openSettings()
    page.vm.$emit('updateConfig', 'mqtt', 'broker', 'x.lan')
    await flushPromises()
    const alert = wrapper!.get('[data-testid="restart-alert"]')
    expect(alert.text()).toContain('Connection settings changed. Restart to apply changes.')
    bridge.clear()
    await alert.findAll('button').find((b) => b.text() === 'Restart Now')!.trigger('click')
    await flushPromises()
    expect(bridge.keys()).toEqual(['plugin:process|restart'])
    await alert.get('button.alert-dismiss').trigger('click')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1000)
    expect(wrapper!.find('[data-testid="restart-alert"]').exists()).toBe(false)
  })

  it('a failed mqtt save keeps the value on the page and shows no alert', async () => {
    const page = await openSettings()
    bridge.reply('update_config', { error: 'invalid args `config` for command `update_config`: port' })
    page.vm.$emit('updateConfig', 'mqtt', 'port', 70000)
    await flushPromises()
    expect(wrapper!.find('[data-testid="restart-alert"]').exists()).toBe(false)
    expect((page.props('config') as Config).mqtt.port).toBe(70000)
    expect(consoleRecords.some((r) => r.text.startsWith('Failed to save config:'))).toBe(true)
  })

  it('updateSetting sends the whole settings record', async () => {
    const page = await openSettings()
    page.vm.$emit('updateSetting', 'masterVolume', 40)
    await flushPromises()
    expect(bridge.callsOf('update_app_settings').map((c) => c.args)).toEqual([
      { settings: { autoStart: false, startMinimized: false, minimizeToTray: true, masterVolume: 40, countdownDuration: 25 } },
    ])
  })

  it('never writes the broker password or the access token to the console', async () => {
    const page = await openSettings()
    bridge.emit('config-changed', null)
    await flushPromises()
    page.vm.$emit('updateConfig', 'mqtt', 'password', `${SECRET_PASSWORD}-2`)
    page.vm.$emit('updateConfig', 'mqtt', 'username', 'someone')
    await flushPromises()
    const input = page.get('[data-testid="mqtt-password"] input')
    await input.setValue(`${SECRET_PASSWORD}-3`)
    await flushPromises()
    expect(bridge.callsOf('update_config').length).toBeGreaterThanOrEqual(3)
    expect(consoleRecords.some((r) => r.text.startsWith('Config saved:'))).toBe(true)
    expect(consoleRecords.some((r) => r.text.startsWith('Loaded config:'))).toBe(true)
    for (const record of consoleRecords) {
      expect(record.text).not.toContain(SECRET_PASSWORD)
      expect(record.text).not.toContain(SECRET_TOKEN)
    }
  })
})

describe('update check from the main page', () => {
  const offer = (v: string) => ({ current_version: '0.1.3', new_version: v, body: null })
  const activePage = () =>
    wrapper!.findComponent(Settings).exists() ? 'settings' : wrapper!.findComponent(Notifications).exists() ? 'notifications' : 'other'

  it('moves to Settings only the first time it sees a version', async () => {
    bridge.reply('check_for_updates', { value: offer('0.2.0') }, { value: offer('0.2.0') }, { value: offer('0.3.0') }, { value: null })
    await start()
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    expect(activePage()).toBe('settings')

    // The tab strip ignores clicks while its indicator is still moving.
    await vi.advanceTimersByTimeAsync(300)
    await wrapper!.findAll('button[role="tab"]').find((b) => b.text() === 'Notifications')!.trigger('click')
    await flushPromises()
    await wrapper!.get('[data-testid="create-name"] input').setValue('half typed')
    await vi.advanceTimersByTimeAsync(30 * 60 * 1000 - 5000)
    await flushPromises()
    expect(bridge.callsOf('check_for_updates')).toHaveLength(2)
    expect(activePage()).toBe('notifications')
    expect((wrapper!.get('[data-testid="create-name"] input').element as HTMLInputElement).value).toBe('half typed')

    await vi.advanceTimersByTimeAsync(30 * 60 * 1000)
    await flushPromises()
    expect(activePage()).toBe('settings')
    expect(settingsPage().props('updateAvailable')).toEqual(offer('0.3.0'))

    await vi.advanceTimersByTimeAsync(30 * 60 * 1000)
    await flushPromises()
    expect(settingsPage().props('updateAvailable')).toBeNull()
  })

  it('a failed check leaves the offer as it was', async () => {
    bridge.reply('check_for_updates', { value: offer('0.2.0') }, { error: 'Failed to check for updates: offline' })
    await start()
    await vi.advanceTimersByTimeAsync(5000 + 30 * 60 * 1000)
    await flushPromises()
    expect(settingsPage().props('updateAvailable')).toEqual(offer('0.2.0'))
  })
})

describe('profile and trigger commands', () => {
  async function openNotifications() {
    await start()
    await wrapper!.findAll('button[role="tab"]').find((b) => b.text() === 'Notifications')!.trigger('click')
    await flushPromises()
    bridge.clear()
    return wrapper!.findComponent(Notifications)
  }

  it('createProfile adds enabled and muted, then reloads profiles and logs', async () => {
    const page = await openNotifications()
    const done = vi.fn()
    page.vm.$emit('createProfile', { name: ' bell ', title: 'T', message: 'M', sound_path: null, volume: 0.3 }, done)
    await flushPromises()
    expect(bridge.calls.map((c) => [c.key, c.args])).toEqual([
      ['create_notification_profile', { profile: { name: ' bell ', title: 'T', message: 'M', sound_path: null, enabled: true, volume: 0.3, muted: false } }],
      ['get_notification_profiles', {}],
      ['get_logs', {}],
    ])
    expect(done).toHaveBeenCalledWith(true)
  })

  it('a failed createProfile reloads nothing and reports the failure to the page', async () => {
    const page = await openNotifications()
    bridge.reply('create_notification_profile', { error: 'Failed to save notification profiles: disk full' })
    const done = vi.fn()
    page.vm.$emit('createProfile', { name: 'bell', title: '', message: '', sound_path: null, volume: 1 }, done)
    await flushPromises()
    expect(bridge.keys()).toEqual(['create_notification_profile'])
    expect(done).toHaveBeenCalledWith(false, 'Failed to save notification profiles: disk full')
  })

  it('updateProfile keeps the stored image_path and replaces the entry at once', async () => {
    const page = await openNotifications()
    bridge.reply('update_notification_profile', { hang: true })
    const { image_path: _drop, ...fromDialog } = { ...PROFILES[0], title: 'Front door' }
    page.vm.$emit('updateProfile', fromDialog)
    await flushPromises()
    expect(bridge.calls.map((c) => [c.key, c.args])).toEqual([
      ['update_notification_profile', { profile: { ...PROFILES[0], title: 'Front door' } }],
    ])
    expect((page.props('profiles') as NotificationProfile[])[0].title).toBe('Front door')
  })

  it('a failed updateProfile reloads the profiles', async () => {
    const page = await openNotifications()
    bridge.reply('update_notification_profile', { error: 'x' })
    page.vm.$emit('updateProfile', { ...PROFILES[1], muted: false })
    await flushPromises()
    expect(bridge.keys()).toEqual(['update_notification_profile', 'get_notification_profiles'])
  })

  it('deleteProfile and testProfile send their commands, then reload', async () => {
    const page = await openNotifications()
    page.vm.$emit('deleteProfile', 'door')
    await flushPromises()
    page.vm.$emit('testProfile', PROFILES[0])
    await flushPromises()
    expect(bridge.calls.map((c) => [c.key, c.args])).toEqual([
      ['delete_notification_profile', { name: 'door' }],
      ['get_notification_profiles', {}],
      ['get_logs', {}],
      ['show_notification', { title: 'Door', message: 'Ding', soundPath: '/s/door.wav', imagePath: null, volume: 0.5, muted: false }],
      ['get_logs', {}],
    ])
  })

  it.each([
    ['answered', { value: 'Sent trigger: user_idle' }, ['send_trigger', 'get_logs']],
    ['failed', { error: 'Failed to send trigger: closed' }, ['send_trigger']],
  ])('a quick action whose trigger was %s', async (_name, reply, keys) => {
    await start()
    bridge.reply('send_trigger', reply)
    bridge.clear()
    await wrapper!.findAll('.action-item')[1].trigger('click')
    await flushPromises()
    expect(bridge.keys()).toEqual(keys)
    expect(bridge.calls[0].args).toEqual({ trigger: 'user_idle' })
  })
})

describe('title bar', () => {
  it.each([
    ['minimize', [], ['minimize_window']],
    ['minimize', [['minimize_window', { error: 'Failed to hide window: x' }]], ['minimize_window', 'plugin:window|minimize']],
    ['maximize', [], ['plugin:window|toggle_maximize']],
    ['close', [], ['plugin:window|close']],
  ] as const)('%s with %j sends %j', async (button, replies, keys) => {
    await start()
    for (const [key, reply] of replies) bridge.reply(key, reply)
    bridge.clear()
    await wrapper!.get(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(bridge.keys()).toEqual(keys)
    for (const call of bridge.calls.filter((c) => c.key.startsWith('plugin:window|'))) {
      expect(call.args).toEqual({ label: 'main' })
    }
  })
})
