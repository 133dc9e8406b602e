import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import Notifications from './Notifications.vue'
import { recordConsole, useBridge } from '../testing/harness'
import type { MockBridgeControl } from '../testing/mock-bridge.js'
import type { NotificationProfile } from '../types'

let bridge: MockBridgeControl
let wrapper: VueWrapper | undefined
let consoleRecords: ReturnType<typeof recordConsole>

const profile = (over: Partial<NotificationProfile>): NotificationProfile => ({
  name: 'p',
  title: 'T',
  message: 'M',
  sound_path: null,
  image_path: null,
  enabled: true,
  volume: 1,
  muted: false,
  ...over,
})

function open(profiles: NotificationProfile[] = []) {
  wrapper = mount(Notifications, { attachTo: document.body, props: { profiles } })
  return wrapper
}

const input = (id: string) => wrapper!.get(`[data-testid="${id}"] input`)
const button = (id: string) => wrapper!.get(`[data-testid="${id}"]`)
const inBody = (id: string) => document.body.querySelector(`[data-testid="${id}"]`) as HTMLElement

beforeEach(() => {
  bridge = useBridge()
  consoleRecords = recordConsole()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

describe('creating a profile', () => {
  it.each([
    ['', true],
    ['   ', true],
    [' bell ', false],
  ])('name %j: Create Profile disabled %s', async (name, disabled) => {
    open()
    await input('create-name').setValue(name)
    expect(button('create-profile').attributes('disabled') !== undefined).toBe(disabled)
  })

  const wildcard = 'Invalid profile name: it must not contain "/", "+" or "#"'
  it.each([
    ['door/lock', wildcard],
    ['a+b', wildcard],
    ['x#', wildcard],
    ['n'.repeat(300), 'Invalid profile name: it is longer than 64 characters'],
    ['tab\there', 'Invalid profile name: it must not contain control characters'],
  ])('name %j cannot be a topic level: refused with a clear error', async (name, error) => {
    open()
    await input('create-name').setValue(name)
    expect(button('create-profile').attributes('disabled')).toBeDefined()
    expect(wrapper!.get('[data-testid="create-name-error"]').text()).toBe(error)
  })

  it('64 characters are allowed, counted as characters', async () => {
    open()
    await input('create-name').setValue('ä'.repeat(64))
    expect(button('create-profile').attributes('disabled')).toBeUndefined()
    expect(wrapper!.find('[data-testid="create-name-error"]').exists()).toBe(false)
  })

  async function fillAndCreate() {
    open()
    await input('create-name').setValue(' bell ')
    await input('create-title').setValue('Ding Dong!')
    await input('create-message').setValue('')
    await button('create-profile').trigger('click')
    const [[sent, done]] = wrapper!.emitted('createProfile') as [[unknown, (ok: boolean) => void]]
    return { sent, done }
  }

  it('a creation the native side refuses shows why', async () => {
    const { done } = await fillAndCreate()
    ;(done as (ok: boolean, error?: string) => void)(false, 'Invalid profile name: taken')
    await flushPromises()
    expect(wrapper!.get('[data-testid="create-name-error"]').text()).toBe('Invalid profile name: taken')
  })

  it('emits the name with its blanks, no sound as null, and the slider volume', async () => {
    const { sent } = await fillAndCreate()
    expect(sent).toEqual({ name: ' bell ', title: 'Ding Dong!', message: '', sound_path: null, volume: 1 })
  })

  it.each([
    [true, ''],
    [false, ' bell '],
  ])('created %s: the name field then holds %j', async (created, left) => {
    const { done } = await fillAndCreate()
    done(created)
    await flushPromises()
    expect((input('create-name').element as HTMLInputElement).value).toBe(left)
    expect((input('create-title').element as HTMLInputElement).value).toBe(created ? '' : 'Ding Dong!')
  })

  it('a chosen sound goes into the form; a cancelled or failed dialog changes nothing', async () => {
    bridge.reply('plugin:dialog|open', { value: '/snd/bell.ogg' }, { value: null }, { error: 'no portal' })
    open()
    for (let i = 0; i < 3; i++) {
      await button('create-browse').trigger('click')
      await flushPromises()
      expect((input('create-sound').element as HTMLInputElement).value).toBe('/snd/bell.ogg')
    }
    expect(bridge.callsOf('plugin:dialog|open')[0].args).toEqual({
      options: { multiple: false, filters: [{ name: 'Audio', extensions: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac'] }] },
    })
    expect(consoleRecords.some((r) => r.text === 'Failed to select file: no portal')).toBe(true)
  })
})

describe('profile list', () => {
  it('shows the empty state without profiles', () => {
    open()
    expect(wrapper!.text()).toContain('No notification profiles yet')
  })

  it('sorts names with locale-aware comparison and shows only the sound file name', () => {
    open([
      profile({ name: 'Zeta', title: 'Z' }),
      profile({ name: 'alpha', title: 'A', sound_path: 'C:\\sounds\\chime.wav' }),
      profile({ name: 'beta', title: 'B', sound_path: '/home/me/bell.mp3' }),
    ])
    expect(wrapper!.findAll('.action-title').map((t) => t.text())).toEqual(['A', 'B', 'Z'])
    expect(wrapper!.findAll('.action-desc.small').map((t) => t.text())).toEqual(['🔊 chime.wav', '🔊 bell.mp3'])
  })

  it('shows titles, messages and file names with markup as literal text', () => {
    open([profile({ name: '<i>n</i>', title: '<img src=x onerror=alert(1)>', message: '<b>m</b>', sound_path: '/a/<s>x</s>.wav' })])
    expect(wrapper!.get('.action-title').text()).toBe('<img src=x onerror=alert(1)>')
    expect(wrapper!.get('.profile-info').text()).toContain('<b>m</b>')
    expect(wrapper!.find('.profile-info img, .profile-info b, .profile-info s').exists()).toBe(false)
  })

  it('mute flips only the muted flag; delete and test pass the profile on', async () => {
    const p = profile({ name: 'door', volume: 0.42, muted: true, enabled: false })
    open([p])
    await button('profile-mute').trigger('click')
    await button('profile-delete').trigger('click')
    await button('profile-test').trigger('click')
    expect(wrapper!.emitted('updateProfile')).toEqual([[{ ...p, muted: false }]])
    expect(wrapper!.emitted('deleteProfile')).toEqual([['door']])
    expect(wrapper!.emitted('testProfile')).toEqual([[p]])
  })

  it.each([
    ['0.456', 0.46],
    ['0.2', 0.2],
    ['0', 0],
  ])('the card slider at %s sends the volume %s', async (value, sent) => {
    const p = profile({ name: 'door' })
    open([p])
    await wrapper!.get('[data-testid="profile-volume"] input[type="range"]').setValue(value)
    expect(wrapper!.emitted('updateProfile')!.slice(-1)).toEqual([[{ ...p, volume: sent }]])
  })
})

describe('edit dialog', () => {
  it.each([
    ['a disabled, muted profile', { enabled: false, muted: true }],
    ['an enabled, audible profile', { enabled: true, muted: false }],
  ])('saving an edit of %s keeps its enabled and muted flags', async (_name, flags) => {
    const p = profile({ name: 'door', title: 'Door', message: 'Ding', sound_path: '/s/d.wav', image_path: '/i/d.png', volume: 0.5, ...flags })
    open([p])
    await button('profile-edit').trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain('Edit Profile: door')
    const title = inBody('edit-title').querySelector('input') as HTMLInputElement
    expect(title.value).toBe('Door')
    title.value = 'Front door'
    title.dispatchEvent(new Event('input'))
    await flushPromises()
    inBody('edit-save').click()
    await flushPromises()
    expect(wrapper!.emitted('updateProfile')).toEqual([
      [{ name: 'door', title: 'Front door', message: 'Ding', sound_path: '/s/d.wav', volume: 0.5, ...flags }],
    ])
    expect(inBody('edit-save')).toBeNull()
  })

  it('Cancel closes the dialog without an update', async () => {
    open([profile({ name: 'door' })])
    await button('profile-edit').trigger('click')
    await flushPromises()
    inBody('edit-cancel').click()
    await flushPromises()
    expect(inBody('edit-save')).toBeNull()
    expect(wrapper!.emitted('updateProfile')).toBeUndefined()
  })

  it('a sound chosen in the dialog goes into the edit, not into the create form, and the dialog has no name field', async () => {
    bridge.reply('plugin:dialog|open', { value: '/snd/new.ogg' })
    open([profile({ name: 'door', sound_path: '/s/d.wav' })])
    await input('create-title').setValue('half typed')
    await button('profile-edit').trigger('click')
    await flushPromises()
    expect(inBody('edit-name')).toBeNull()
    const labels = [...document.body.querySelectorAll('[role="dialog"] label')].map((l) => l.textContent!.trim())
    expect(labels).toEqual(['Notification title', 'Notification message', 'Sound file path (optional)', 'Volume: 100%'])
    inBody('edit-browse').click()
    await flushPromises()
    expect((inBody('edit-sound').querySelector('input') as HTMLInputElement).value).toBe('/snd/new.ogg')
    expect((input('create-sound').element as HTMLInputElement).value).toBe('')
    expect((input('create-title').element as HTMLInputElement).value).toBe('half typed')
    inBody('edit-save').click()
    await flushPromises()
    expect(wrapper!.emitted('updateProfile')![0][0]).toMatchObject({ name: 'door', sound_path: '/snd/new.ogg' })
  })
})
