import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import UiTooltip from './UiTooltip.vue'

const BUBBLE = { width: 100, height: 40 }

function rect(left: number, top: number, width: number, height: number): DOMRect {
  return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} } as DOMRect
}

// jsdom does no layout: give the trigger a box and the bubble a size.
function mountAt(box: DOMRect, props: Record<string, unknown> = {}) {
  const wrapper = mount(UiTooltip, {
    props: { content: 'Tip', ...props },
    slots: { default: '<button>trigger</button>' },
    attrs: { class: 'from-caller' },
    attachTo: document.body,
  })
  vi.spyOn(wrapper.get('.ui-tooltip-container').element, 'getBoundingClientRect').mockReturnValue(box)
  return wrapper
}

function bubble(): HTMLElement | null {
  return document.querySelector<HTMLElement>('.ui-tooltip')
}

beforeEach(() => {
  vi.useFakeTimers()
  Object.defineProperty(window, 'innerWidth', { value: 800, configurable: true })
  Object.defineProperty(window, 'innerHeight', { value: 600, configurable: true })
  vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(BUBBLE.width)
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(BUBBLE.height)
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('UiTooltip', () => {
  it('puts caller attributes on its trigger wrapper', () => {
    const wrapper = mountAt(rect(0, 0, 10, 10))
    expect(wrapper.get('.ui-tooltip-container').classes()).toContain('from-caller')
  })

  it.each([
    // trigger at (300, 200) 40 x 20, bubble 100 x 40, offset 8
    ['top', rect(300, 200, 40, 20), 152, 270],
    ['bottom', rect(300, 200, 40, 20), 228, 270],
    ['left', rect(300, 200, 40, 20), 190, 192],
    ['right', rect(300, 200, 40, 20), 190, 348],
    // near the right edge: ends 8 px before it
    ['top', rect(770, 200, 20, 20), 152, 692],
    // near the top: pushed down to 8 px and may cover the trigger
    ['top', rect(300, 10, 40, 20), 8, 270],
    // near the left edge
    ['bottom', rect(0, 100, 10, 10), 118, 8],
  ] as const)('position %s for %o → top %d, left %d', async (position, box, top, left) => {
    const wrapper = mountAt(box, { position, delay: 0 })
    await wrapper.get('.ui-tooltip-container').trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(0)
    const element = bubble()!
    expect(element.style.position).toBe('fixed')
    expect(element.style.top).toBe(`${top}px`)
    expect(element.style.left).toBe(`${left}px`)
    expect(element.style.zIndex).toBe('9999')
    expect(element.classList).toContain(`ui-tooltip--${position}`)
    expect(element.querySelector('.ui-tooltip-arrow')!.classList).toContain(`ui-tooltip-arrow--${position}`)
    wrapper.unmount()
  })

  it('appears after its delay, not before', async () => {
    const wrapper = mountAt(rect(300, 200, 40, 20), { delay: 500 })
    await wrapper.get('.ui-tooltip-container').trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(499)
    expect(bubble()?.classList.contains('ui-tooltip--visible')).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(bubble()?.classList.contains('ui-tooltip--visible')).toBe(true)
    wrapper.unmount()
  })

  it('hides 100 ms after the pointer leaves and removes its element 200 ms later', async () => {
    const wrapper = mountAt(rect(300, 200, 40, 20), { delay: 0 })
    const trigger = wrapper.get('.ui-tooltip-container')
    await trigger.trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(0)
    await trigger.trigger('mouseleave')
    await vi.advanceTimersByTimeAsync(99)
    expect(bubble()!.classList).toContain('ui-tooltip--visible')
    await vi.advanceTimersByTimeAsync(1)
    expect(bubble()!.classList).not.toContain('ui-tooltip--visible')
    await vi.advanceTimersByTimeAsync(199)
    expect(bubble()).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(bubble()).toBeNull()
    wrapper.unmount()
  })

  it('re-entering within the fade keeps the same element', async () => {
    const wrapper = mountAt(rect(300, 200, 40, 20), { delay: 0 })
    const trigger = wrapper.get('.ui-tooltip-container')
    await trigger.trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(0)
    const first = bubble()
    await trigger.trigger('mouseleave')
    await vi.advanceTimersByTimeAsync(250)
    await trigger.trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(0)
    await vi.advanceTimersByTimeAsync(1000)
    expect(bubble()).toBe(first)
    expect(first!.classList).toContain('ui-tooltip--visible')
    wrapper.unmount()
  })

  it('a disabled tooltip never appears; unmounting cancels pending timers', async () => {
    const disabled = mountAt(rect(300, 200, 40, 20), { disabled: true, delay: 0 })
    await disabled.get('.ui-tooltip-container').trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(100)
    expect(bubble()).toBeNull()
    disabled.unmount()

    const wrapper = mountAt(rect(300, 200, 40, 20), { delay: 500 })
    await wrapper.get('.ui-tooltip-container').trigger('mouseenter')
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('shows its content as text', async () => {
    const wrapper = mountAt(rect(300, 200, 40, 20), { delay: 0, content: '<img src=x onerror=alert(1)>' })
    await wrapper.get('.ui-tooltip-container').trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(0)
    expect(bubble()!.querySelector('img')).toBeNull()
    expect(bubble()!.textContent).toBe('<img src=x onerror=alert(1)>')
    wrapper.unmount()
  })
})
