import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount, type VueWrapper } from '@vue/test-utils'
import { useWindowState } from './useWindowState'
import { recordConsole, useBridge } from '../testing/harness'
import type { MockBridgeControl } from '../testing/mock-bridge.js'

let bridge: MockBridgeControl
let wrapper: VueWrapper | undefined
let consoleRecords: ReturnType<typeof recordConsole>

const Host = defineComponent({
  setup() {
    useWindowState()
    return () => h('div')
  },
})

async function mountHost() {
  wrapper = mount(Host)
  await vi.advanceTimersByTimeAsync(0)
}

const saves = () => bridge.callsOf('save_window_state').map((c) => c.args)

beforeEach(() => {
  vi.useFakeTimers()
  bridge = useBridge({
    label: 'main',
    replies: {
      'plugin:window|outer_position': { value: { x: -150, y: 60 } },
      'plugin:window|inner_size': { value: { width: 1350, height: 1050 } },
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

describe('window bounds saver', () => {
  it('a two-second drag sends one save 300 ms after the last move, with the bounds read then', async () => {
    await mountHost()
    for (let t = 0; t < 2000; t += 16) {
      bridge.emit('window-moved', { x: t, y: 0 })
      await vi.advanceTimersByTimeAsync(16)
    }
    bridge.emit('window-resized', { width: 1, height: 1 })
    await vi.advanceTimersByTimeAsync(299)
    expect(saves()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(saves()).toEqual([{ x: -150, y: 60, width: 1350, height: 1050 }])
    expect(bridge.keys().slice(-3)).toEqual(['plugin:window|outer_position', 'plugin:window|inner_size', 'save_window_state'])
    expect(bridge.callsOf('plugin:window|outer_position')[0].args).toEqual({ label: 'main' })
  })

  it('unmounting less than 300 ms after a move drops the save and ends both subscriptions', async () => {
    await mountHost()
    bridge.emit('window-moved', {})
    await vi.advanceTimersByTimeAsync(200)
    wrapper!.unmount()
    wrapper = undefined
    await vi.advanceTimersByTimeAsync(1000)
    expect(saves()).toEqual([])
    expect(bridge.listenerCount('window-moved') + bridge.listenerCount('window-resized')).toBe(0)
  })

  it.each([
    ['outer position', 'plugin:window|outer_position'],
    ['inner size', 'plugin:window|inner_size'],
    ['save', 'save_window_state'],
  ])('a failure to read or write (%s) is logged and nothing is retried', async (_name, key) => {
    bridge.reply(key, { error: 'broken' })
    await mountHost()
    bridge.emit('window-resized', {})
    await vi.advanceTimersByTimeAsync(2000)
    expect(consoleRecords.filter((r) => r.level === 'error').map((r) => r.text)).toEqual(['Failed to save window bounds: broken'])
    expect(bridge.callsOf(key)).toHaveLength(1)
  })

  it('a subscription that is established only after unmount is ended at once', async () => {
    bridge.reply('plugin:event|listen', { value: null, delay: 500 })
    await mountHost()
    wrapper!.unmount()
    wrapper = undefined
    await vi.advanceTimersByTimeAsync(600)
    expect(bridge.listenerCount('window-moved') + bridge.listenerCount('window-resized')).toBe(0)
  })
})
