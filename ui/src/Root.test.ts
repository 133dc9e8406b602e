import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import Root from './Root.vue'
import { makeRouter } from './router'
import { recordConsole, useBridge } from './testing/harness'
import type { MockReply } from './testing/mock-bridge.js'

let consoleRecords: ReturnType<typeof recordConsole>

beforeEach(() => {
  consoleRecords = recordConsole()
  document.documentElement.removeAttribute('style')
  document.head.querySelectorAll('style[data-quorvel-accent]').forEach((s) => s.remove())
})

afterEach(() => vi.restoreAllMocks())

describe('root view', () => {
  it.each<[string, MockReply, string, string]>([
    ['answered', { value: '#0078d4' }, '#0078d4', 'Applied system accent color: #0078d4'],
    ['failing', { error: 'Failed to read AccentColor: not found' }, '', 'Failed to get system accent color: Failed to read AccentColor: not found'],
  ])('reads the accent colour once, first (%s)', async (_name, reply, accent, logged) => {
    const bridge = useBridge({ label: 'toast_0', replies: { get_system_accent_color: reply } })
    const router = makeRouter(createMemoryHistory())
    await router.push('/nowhere?x=1')
    const wrapper = mount(Root, { global: { plugins: [router] } })
    await router.isReady()
    await flushPromises()
    expect(bridge.keys()).toEqual(['get_system_accent_color'])
    expect(document.documentElement.style.getPropertyValue('--accent-color')).toBe(accent)
    const mapping = document.head.querySelector('style[data-quorvel-accent]')?.textContent ?? ''
    expect(mapping.includes('--kesno-quorvel-50')).toBe(accent !== '')
    expect(consoleRecords.map((r) => r.text)).toContain(logged)
    expect(wrapper.text()).toBe('')
    wrapper.unmount()
  })
})
