import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import Countdown from './Countdown.vue'
import { recordConsole, setLocation, useBridge } from '../testing/harness'
import type { MockBridgeControl } from '../testing/mock-bridge.js'

let bridge: MockBridgeControl
let wrapper: VueWrapper | undefined
let consoleRecords: ReturnType<typeof recordConsole>

function open(query = '') {
  setLocation(`/countdown${query}`)
  wrapper = mount(Countdown, { attachTo: document.body })
  return wrapper
}

const answers = () => bridge.keys().filter((k) => k === 'confirm_action' || k === 'cancel_action')
const key = (name: string, init: KeyboardEventInit = {}, target: EventTarget = document) =>
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init }))
const button = (label: string) => wrapper!.findAll('button').find((b) => b.text() === label)!
const number = () => wrapper!.get('[data-testid="countdown-number"]').text()

beforeEach(() => {
  vi.useFakeTimers()
  bridge = useBridge({ label: 'countdown' })
  consoleRecords = recordConsole()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('countdown start and timing', () => {
  it('opened without query values counts ten seconds for shutdown and confirms 500 ms after zero', async () => {
    open()
    expect(wrapper!.text()).toContain('Shutdown PC')
    expect(wrapper!.text()).toContain('Your PC will shutdown')
    expect(number()).toBe('10')
    await vi.advanceTimersByTimeAsync(1050)
    expect(number()).toBe('9')
    await vi.advanceTimersByTimeAsync(9000)
    expect(number()).toBe('0')
    expect(answers()).toEqual([])
    await vi.advanceTimersByTimeAsync(499)
    expect(answers()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.calls.map((c) => [c.key, c.args])).toEqual([
      ['confirm_action', { action: 'shutdown' }],
      ['plugin:window|close', { label: 'countdown' }],
    ])
  })

  it.each([
    ['?action=lock&duration=3', 'Lock Screen', 'Your screen will lock', '3'],
    ['?action=sleep', 'Sleep PC', 'Your PC will sleep', '10'],
    ['?action=reboot-now&duration=5', 'System Action', 'Action will execute', '5'],
    ['?action=&duration=', 'Shutdown PC', 'Your PC will shutdown', '10'],
    ['?action=restart&duration=abc', 'Restart PC', 'Your PC will restart', '10'],
  ])('query %s shows %s', (query, title, message, count) => {
    open(query)
    expect(wrapper!.text()).toContain(title)
    expect(wrapper!.text()).toContain(message)
    expect(number()).toBe(count)
  })

  it('fills the progress bar by 5 % per second for a 20 second count', async () => {
    open('?duration=20')
    const width = () => (wrapper!.get('[data-testid="countdown-progress"]').element as HTMLElement).style.width
    expect(width()).toBe('0%')
    await vi.advanceTimersByTimeAsync(3050)
    expect(width()).toBe('15%')
    await vi.advanceTimersByTimeAsync(17000)
    expect(width()).toBe('100%')
  })

  it('with a duration of 0 confirms after the first tick finds zero', async () => {
    open('?action=lock&duration=0')
    await vi.advanceTimersByTimeAsync(1549)
    expect(answers()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(answers()).toEqual(['confirm_action'])
  })

  it('makes the page transparent while mounted and restores it afterwards', () => {
    open()
    expect(document.body.style.background).toBe('transparent')
    wrapper!.unmount()
    wrapper = undefined
    expect(document.body.style.background).toBe('')
    expect(document.documentElement.style.background).toBe('')
  })
})

describe('countdown answers exactly once', () => {
  type Step = (ctx: { advance: (ms: number) => Promise<unknown> }) => Promise<unknown> | void
  const escape: Step = () => void key('Escape')
  const enter: Step = () => void key('Enter')
  const clickExecute: Step = () => button('Execute Now').trigger('click')
  const clickCancel: Step = () => button('Cancel').trigger('click')
  const wait =
    (ms: number): Step =>
    ({ advance }) =>
      advance(ms)

  it.each<[string, Step[], string[]]>([
    ['Escape while counting', [wait(2000), escape, wait(20000)], ['cancel_action']],
    ['Cancel in the pause at zero drops the pending confirm', [wait(3050), clickCancel, wait(5000)], ['cancel_action']],
    ['Escape in the pause at zero', [wait(3300), escape, wait(5000)], ['cancel_action']],
    ['Execute Now, then Cancel and Escape', [clickExecute, clickCancel, escape, wait(20000)], ['confirm_action']],
    ['Execute Now clicked three times', [clickExecute, clickExecute, clickExecute, wait(20000)], ['confirm_action']],
    ['Enter, then Enter again', [enter, enter, wait(20000)], ['confirm_action']],
    ['Cancel, then Execute Now and Enter', [clickCancel, clickExecute, enter, wait(20000)], ['cancel_action']],
    ['count runs out, then Escape', [wait(3550), escape, clickCancel], ['confirm_action']],
  ])('%s', async (_name, steps, expected) => {
    open('?action=restart&duration=3')
    const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms)
    for (const step of steps) {
      await step({ advance })
      await advance(0)
    }
    expect(answers()).toEqual(expected)
  })

  it('a held Enter (repeated key events) sends one confirm', async () => {
    bridge.reply('confirm_action', { value: null, delay: 200 })
    open('?action=lock')
    key('Enter')
    for (let i = 0; i < 10; i++) key('Enter', { repeat: true })
    await vi.advanceTimersByTimeAsync(300)
    key('Enter', { repeat: true })
    await vi.advanceTimersByTimeAsync(20000)
    expect(answers()).toEqual(['confirm_action'])
  })

  it('Enter on a focused button is left to the button: the document does not confirm', async () => {
    open('?action=lock')
    const cancel = button('Cancel').element as HTMLButtonElement
    cancel.focus()
    key('Enter', {}, cancel)
    await vi.advanceTimersByTimeAsync(0)
    expect(answers()).toEqual([])
  })

  it('a click outside the panel cancels, a click inside the panel does nothing', async () => {
    open('?action=lock')
    await wrapper!.get('.countdown-panel').trigger('click')
    await wrapper!.get('.countdown-message').trigger('click')
    expect(answers()).toEqual([])
    await wrapper!.get('[data-testid="countdown-overlay"]').trigger('click')
    expect(answers()).toEqual(['cancel_action'])
  })

  it('a refused confirm leaves the window open at zero, is not sent again, and Cancel still answers', async () => {
    bridge.reply('confirm_action', { error: 'Unknown action: maximize' })
    open('?action=maximize&duration=1')
    await vi.advanceTimersByTimeAsync(1550)
    expect(number()).toBe('0')
    expect(consoleRecords.some((r) => r.text.startsWith('Failed to execute action: Unknown action: maximize'))).toBe(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(wrapper!.get('[data-testid="countdown-failure"]').text()).toBe('Unknown action: maximize')
    await clickExecute({ advance: vi.advanceTimersByTimeAsync })
    key('Enter')
    await vi.advanceTimersByTimeAsync(5000)
    expect(bridge.keys()).toEqual(['confirm_action'])
    key('Escape')
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.keys()).toEqual(['confirm_action', 'cancel_action', 'plugin:window|close'])
  })

  it('an accepted confirm whose close failed only retries the close', async () => {
    bridge.reply('plugin:window|close', { error: 'Command plugin:window|close not allowed by ACL' }, { value: null })
    open('?action=lock')
    key('Enter')
    await vi.advanceTimersByTimeAsync(0)
    expect(consoleRecords.some((r) => r.text.startsWith('Failed to execute action:'))).toBe(true)
    key('Escape')
    await vi.advanceTimersByTimeAsync(0)
    key('Enter')
    await vi.advanceTimersByTimeAsync(20000)
    expect(bridge.keys()).toEqual(['confirm_action', 'plugin:window|close', 'plugin:window|close'])
  })

  it('a failed cancel keeps the window open and never lets a confirm through', async () => {
    bridge.reply('cancel_action', { error: 'bridge gone' }, { value: null })
    open('?action=lock&duration=2')
    key('Escape')
    await vi.advanceTimersByTimeAsync(0)
    expect(consoleRecords.some((r) => r.text === 'Failed to cancel action: bridge gone')).toBe(true)
    key('Enter')
    await vi.advanceTimersByTimeAsync(10000)
    expect(answers()).toEqual(['cancel_action'])
    key('Escape')
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.keys()).toEqual(['cancel_action', 'cancel_action', 'plugin:window|close'])
  })
})
