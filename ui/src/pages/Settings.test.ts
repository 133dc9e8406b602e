import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import Settings from './Settings.vue'
import { recordConsole, useBridge } from '../testing/harness'
import type { MockBridgeControl, MockReply } from '../testing/mock-bridge.js'
import { defaultConfig, defaultSettings, type UpdateInfo } from '../types'

let bridge: MockBridgeControl
let wrapper: VueWrapper | undefined

const offer = (v: string): UpdateInfo => ({ current_version: '0.1.3', new_version: v, body: 'notes' })

function open(updateAvailable: UpdateInfo | null = null) {
  wrapper = mount(Settings, {
    attachTo: document.body,
    props: { settings: defaultSettings(), config: defaultConfig(), updateAvailable },
  })
  return wrapper
}

const status = () => wrapper!.get('[data-testid="update-status"]').text()
const installButton = () => wrapper!.find('[data-testid="install-update"]')
const checkButton = () => wrapper!.get('[data-testid="check-updates"]')
const configEvents = () => wrapper!.emitted('updateConfig') ?? []

beforeEach(() => {
  bridge = useBridge({ replies: { 'plugin:app|version': { value: '0.1.3' } } })
  recordConsole()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

describe('connection fields', () => {
  it('shows the defaults', async () => {
    open()
    await flushPromises()
    expect((wrapper!.get('[data-testid="mqtt-broker"] input').element as HTMLInputElement).value).toBe('homeassistant.local')
    expect((wrapper!.get('[data-testid="mqtt-port"] input').element as HTMLInputElement).value).toBe('1883')
    expect(wrapper!.text()).toContain('300 seconds')
    expect(wrapper!.text()).toContain('Master Volume: 100%')
  })

  it.each([
    ['', 1883],
    ['0', 1883],
    ['1884', 1884],
    ['1883.7', 1883],
    ['70000', 70000],
    ['-5', -5],
  ])('port field %j sends %j', async (typed, sent) => {
    open()
    await wrapper!.get('[data-testid="mqtt-port"] input').setValue(typed)
    expect(configEvents().slice(-1)).toEqual([['mqtt', 'port', sent]])
  })

  it.each([
    ['mqtt-broker', '', ['mqtt', 'broker', '']],
    ['mqtt-broker', 'b.lan', ['mqtt', 'broker', 'b.lan']],
    ['mqtt-username', '', ['mqtt', 'username', null]],
    ['mqtt-username', 'ha', ['mqtt', 'username', 'ha']],
    ['mqtt-password', '', ['mqtt', 'password', null]],
    ['mqtt-password', 's3cr3t', ['mqtt', 'password', 's3cr3t']],
  ])('%s typed as %j emits %j', async (field, typed, event) => {
    open()
    await wrapper!.get(`[data-testid="${field}"] input`).setValue(typed)
    expect(configEvents().slice(-1)).toEqual([event])
  })

  it.each([
    ['monitor_idle', 'updateConfig', ['triggers', 'monitor_idle', false]],
    ['allow_sleep', 'updateConfig', ['actions', 'allow_sleep', false]],
    ['minimizeToTray', 'updateSetting', ['minimizeToTray', true]],
  ])('toggle %s emits %s %j', async (id, event, args) => {
    open()
    await wrapper!.get(`[data-testid="${id}"] button, button[data-testid="${id}"]`).trigger('click')
    expect(wrapper!.emitted(event)).toEqual([args])
  })

  it('the test button sends a muted test toast without image', async () => {
    open()
    await wrapper!.get('[data-testid="test-toast"]').trigger('click')
    expect(bridge.callsOf('show_notification').map((c) => c.args)).toEqual([
      {
        title: 'Test Notification',
        message: 'This is a test of the custom toast notification system!',
        soundPath: null,
        imagePath: null,
        volume: 1,
        muted: true,
      },
    ])
  })
})

describe('version and updates', () => {
  it.each<[string, MockReply, string]>([
    ['answered', { value: '2.4.0' }, '2.4.0'],
    ['failing', { error: 'not allowed' }, '0.0.0'],
  ])('the version row with the shell %s shows %s', async (_name, reply, shown) => {
    bridge.reply('plugin:app|version', reply)
    open()
    expect(wrapper!.get('[data-testid="version"]').text()).toBe('0.0.0')
    await flushPromises()
    expect(wrapper!.get('[data-testid="version"]').text()).toBe(shown)
  })

  it('an offer known when the page opens is shown once the version request has ended', async () => {
    bridge.reply('plugin:app|version', { value: '0.1.3', delay: 50 })
    open(offer('0.2.0'))
    await flushPromises()
    expect(status()).toBe('Click to check for updates')
    await new Promise((r) => setTimeout(r, 60))
    await flushPromises()
    expect(status()).toBe('Update available: v0.2.0')
    expect(installButton().text()).toBe('Install Update')
  })

  it.each<[string, MockReply, string, boolean]>([
    ['an offer', { value: offer('0.2.0') }, 'Update available: v0.2.0', true],
    ['nothing', { value: null }, "You're up to date!", false],
    ['a failure', { error: 'Failed to check for updates: timeout' }, 'Failed to check for updates: timeout', false],
  ])('Check Now answered with %s', async (_name, reply, text, install) => {
    bridge.reply('check_for_updates', { ...reply, delay: 20 })
    open()
    await flushPromises()
    await checkButton().trigger('click')
    expect(status()).toBe('Checking for updates...')
    expect(checkButton().text()).toBe('Checking...')
    expect(checkButton().attributes('disabled')).toBeDefined()
    await new Promise((r) => setTimeout(r, 30))
    await flushPromises()
    expect(status()).toBe(text)
    expect(installButton().exists()).toBe(install)
    expect(checkButton().attributes('disabled')).toBeUndefined()
  })

  it('a failed installation shows its text, hides the install button and frees Check Now', async () => {
    bridge.reply('install_update', { error: 'Failed to install update: bad signature', delay: 20 })
    open(offer('0.2.0'))
    await flushPromises()
    await installButton().trigger('click')
    expect(status()).toBe('Downloading update...')
    expect(installButton().text()).toBe('Installing...')
    expect(checkButton().attributes('disabled')).toBeDefined()
    await new Promise((r) => setTimeout(r, 30))
    await flushPromises()
    expect(status()).toBe('Failed to install update: bad signature')
    expect(installButton().exists()).toBe(false)
    expect(checkButton().attributes('disabled')).toBeUndefined()
  })

  it('an update found while one is installing does not offer the install again', async () => {
    bridge.reply('install_update', { hang: true })
    open(offer('0.2.0'))
    await flushPromises()
    await installButton().trigger('click')
    await wrapper!.setProps({ updateAvailable: offer('0.2.0') })
    await wrapper!.setProps({ updateAvailable: offer('0.3.0') })
    await flushPromises()
    expect(status()).toBe('Downloading update...')
    expect(installButton().attributes('disabled')).toBeDefined()
    await installButton().trigger('click')
    expect(bridge.callsOf('install_update')).toHaveLength(1)
  })

  it('a new offer from the main page replaces an earlier state, a null one changes nothing', async () => {
    bridge.reply('check_for_updates', { value: null })
    open()
    await flushPromises()
    await checkButton().trigger('click')
    await flushPromises()
    await wrapper!.setProps({ updateAvailable: offer('0.5.0') })
    expect(status()).toBe('Update available: v0.5.0')
    await wrapper!.setProps({ updateAvailable: null })
    expect(status()).toBe('Update available: v0.5.0')
  })
})
