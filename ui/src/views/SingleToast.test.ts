import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import SingleToast from './SingleToast.vue'
import { recordConsole, setLocation, useBridge } from '../testing/harness'
import type { MockBridgeControl } from '../testing/mock-bridge.js'

let bridge: MockBridgeControl
let wrapper: VueWrapper | undefined

function open(query: string) {
  setLocation(`/toast${query}`)
  wrapper = mount(SingleToast, { attachTo: document.body })
  return wrapper
}

beforeEach(() => {
  bridge = useBridge({ label: 'toast_3' })
  recordConsole()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

describe('toast content from the query', () => {
  it.each([
    ['', 'Notification', '', null],
    ['?title=Door&message=Someone%20is%20there', 'Door', 'Someone is there', null],
    ['?title=&message=x&image=', 'Notification', 'x', null],
    ['?title=T&image=icons%2F128x128.png', 'T', '', '/icons/128x128.png'],
    ['?title=T&image=icons/128x128.png', 'T', '', '/icons/128x128.png'],
    ['?title=T&image=%2Fhome%2Fme%2Fbell%20icon.png', 'T', '', 'asset://localhost/%2Fhome%2Fme%2Fbell%20icon.png'],
    ['?title=T&image=C%3A%5Cpics%5Cbell.png', 'T', '', 'asset://localhost/C%3A%5Cpics%5Cbell.png'],
  ])('%s', async (query, title, message, image) => {
    open(query)
    await flushPromises()
    expect(wrapper!.get('[data-testid="toast-title"]').text()).toBe(title)
    expect(wrapper!.get('[data-testid="toast-message"]').text()).toBe(message)
    const img = wrapper!.find('img')
    expect(img.exists() ? img.attributes('src') : null).toBe(image)
  })

  it('shows markup in the query as literal text', async () => {
    open('?title=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&message=%3Cb%3Ebold%3C%2Fb%3E')
    await flushPromises()
    expect(wrapper!.get('[data-testid="toast-title"]').text()).toBe('<img src=x onerror=alert(1)>')
    expect(wrapper!.get('[data-testid="toast-message"]').text()).toBe('<b>bold</b>')
    expect(wrapper!.find('b').exists()).toBe(false)
    expect(wrapper!.findAll('img')).toHaveLength(0)
  })

  it('removes an image that fails to load', async () => {
    open('?title=T&image=%2Fmissing.png')
    await flushPromises()
    await wrapper!.get('img').trigger('error')
    expect(wrapper!.find('img').exists()).toBe(false)
    expect(wrapper!.find('.toast-image').exists()).toBe(false)
  })
})

describe('toast size report and click', () => {
  it.each([
    [0, 400],
    [399, 400],
    [512, 512],
    [600, 600],
    [900, 600],
  ])('a measured width of %i is reported as %i x 100 with its own label', async (measured, reported) => {
    const spy = vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockReturnValue(measured)
    open('?title=T')
    await flushPromises()
    spy.mockRestore()
    expect(bridge.callsOf('report_toast_size').map((c) => c.args)).toEqual([
      { windowLabel: 'toast_3', width: reported, height: 100 },
    ])
  })

  it('handles clicks only once the size report has been answered', async () => {
    bridge.reply('report_toast_size', { hang: true })
    open('?title=T')
    await flushPromises()
    document.body.click()
    await flushPromises()
    expect(bridge.callsOf('plugin:window|close')).toHaveLength(0)
  })

  it.each([
    ['answered', { value: null }],
    ['failed', { error: 'Failed to show toast: gone' }],
  ])('after the size report was %s any click closes the own window', async (_name, reply) => {
    bridge.reply('report_toast_size', reply)
    open('?title=T')
    await flushPromises()
    document.body.click()
    await flushPromises()
    expect(bridge.callsOf('plugin:window|close').map((c) => c.args)).toEqual([{ label: 'toast_3' }])
  })
})

describe('a spare toast window', () => {
  function openSpare() {
    bridge = useBridge({ label: 'toast_spare_0', prepared: true })
    setLocation('/prepared-toast')
    wrapper = mount(SingleToast, { attachTo: document.body })
  }

  it('shows, reports and closes nothing until it is handed its toast', async () => {
    openSpare()
    await flushPromises()
    expect(bridge.callsOf('report_toast_size')).toHaveLength(0)
    document.body.click()
    await flushPromises()
    expect(bridge.callsOf('plugin:window|close')).toHaveLength(0)
  })

  it('reads the toast from the address it is handed and reports under its new label', async () => {
    openSpare()
    await flushPromises()
    bridge.adopt('toast_7', '/toast?title=Door&message=Someone%20is%20there&image=icons/128x128.png')
    await flushPromises()
    expect(wrapper!.get('[data-testid="toast-title"]').text()).toBe('Door')
    expect(wrapper!.get('[data-testid="toast-message"]').text()).toBe('Someone is there')
    expect(wrapper!.get('img').attributes('src')).toBe('/icons/128x128.png')
    expect(bridge.callsOf('report_toast_size').map((c) => c.args)).toEqual([
      { windowLabel: 'toast_7', width: 400, height: 100 },
    ])
    document.body.click()
    await flushPromises()
    expect(bridge.callsOf('plugin:window|close').map((c) => c.args)).toEqual([{ label: 'toast_7' }])
  })

  // The storage is shared by every window: the main window's chooser writes it while the spare waits.
  it.each([
    ['light', 'dark', true],
    ['dark', 'light', false],
    ['dark', 'system', false],
  ] as const)('loaded in %s, shown after a switch to %s: dark %s', async (loaded, chosen, dark) => {
    localStorage.setItem('quorvel-ui-theme', loaded)
    // A page of its own: a theme store that first reads the storage now.
    vi.resetModules()
    const { default: FreshToast } = await import('./SingleToast.vue')
    bridge = useBridge({ label: 'toast_spare_2', prepared: true })
    setLocation('/prepared-toast')
    wrapper = mount(FreshToast, { attachTo: document.body })
    await flushPromises()
    expect(document.documentElement.classList.contains('dark')).toBe(loaded === 'dark')
    localStorage.setItem('quorvel-ui-theme', chosen)
    bridge.adopt('toast_9', '/toast?title=Themed&message=m&image=')
    await flushPromises()
    expect(document.documentElement.classList.contains('dark')).toBe(dark)
    expect(document.documentElement.getAttribute('data-theme')).toBe(dark ? 'dark' : 'light')
    localStorage.clear()
  })

  it('that was handed its toast before the view mounted shows it at once', async () => {
    bridge = useBridge({ label: 'toast_spare_1', prepared: true })
    setLocation('/prepared-toast')
    bridge.adopt('toast_8', '/toast?title=Early&message=m&image=')
    wrapper = mount(SingleToast, { attachTo: document.body })
    await flushPromises()
    expect(wrapper.get('[data-testid="toast-title"]').text()).toBe('Early')
    expect(bridge.callsOf('report_toast_size').map((c) => c.args)).toEqual([
      { windowLabel: 'toast_8', width: 400, height: 100 },
    ])
  })
})
