import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import UiTabs from './UiTabs.vue'
import { installFakeMedia, type FakeMedia } from '../testing/fakeMedia'

const SIDEBAR = [
  { value: 'dashboard', label: 'Home' },
  { value: 'notifications', label: 'Notifications' },
  { value: 'logs', label: 'Logs' },
  { value: 'settings', label: 'Settings' },
]

const ROW = { left: 20, top: 40, width: 200, height: 4 * 64 }
const TAB_HEIGHT = 64

function rect(left: number, top: number, width: number, height: number): DOMRect {
  return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} } as DOMRect
}

// jsdom does no layout: stack the tab buttons vertically in a 200 px wide row, or side by side.
function fakeLayout(vertical: boolean) {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains('tabs-buttons-wrapper')) return rect(ROW.left, ROW.top, ROW.width, vertical ? ROW.height : 50)
    if (this.classList.contains('tab-button')) {
      const index = Array.from(this.parentElement!.querySelectorAll('.tab-button')).indexOf(this)
      return vertical
        ? rect(ROW.left, ROW.top + index * TAB_HEIGHT, ROW.width, TAB_HEIGHT)
        : rect(ROW.left + index * 100, ROW.top, 100, 50)
    }
    return rect(0, 0, 0, 0)
  })
}

function mountSidebar(active = 'dashboard', extra: Record<string, unknown> = {}) {
  const Page = defineComponent({
    setup() {
      const tab = ref(active)
      return () =>
        h(UiTabs, {
          tabs: SIDEBAR,
          orientation: 'vertical',
          size: 'lg',
          modelValue: tab.value,
          'onUpdate:modelValue': (value: string) => (tab.value = value),
          ...extra,
        })
    },
  })
  return mount(Page, { attachTo: document.body })
}

function style(wrapper: ReturnType<typeof mount>, selector: string): CSSStyleDeclaration {
  return (wrapper.get(selector).element as HTMLElement).style
}

let media: FakeMedia

beforeEach(() => {
  vi.useFakeTimers()
  media = installFakeMedia()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  media.restore()
  document.body.innerHTML = ''
})

describe('UiTabs', () => {
  it('renders one tab button per tab with its roles and ids', () => {
    const wrapper = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'logs', orientation: 'vertical', size: 'lg' } })
    const buttons = wrapper.findAll('button')
    expect(buttons.map((b) => b.text())).toEqual(['Home', 'Notifications', 'Logs', 'Settings'])
    expect(buttons.map((b) => b.attributes('aria-selected'))).toEqual(['false', 'false', 'true', 'false'])
    expect(buttons[2].classes()).toEqual(['tab-button', 'tab-button--lg', 'tab-button--fill', 'tab-button-active'])
    expect(buttons[2].attributes()).toMatchObject({ role: 'tab', type: 'button' })
    expect(buttons[2].attributes('id')).toMatch(/-tab-logs$/)
    // without a panel there is nothing to control
    expect(buttons[2].attributes('aria-controls')).toBeUndefined()
    // roving tabindex: one Tab stop, on the active tab
    expect(buttons.map((b) => b.attributes('tabindex'))).toEqual(['-1', '-1', '0', '-1'])
    expect(wrapper.get('.tabs-buttons-wrapper').attributes()).toMatchObject({ role: 'tablist', 'aria-orientation': 'vertical' })
    expect(wrapper.get('.tabs-container').classes()).toEqual(['tabs-container', 'tabs-container--vertical', 'tabs-container--lg'])
  })

  it('places the sidebar indicator as a 7 px bar at the left of the active tab, without animation at first', async () => {
    fakeLayout(true)
    const wrapper = mountSidebar('notifications')
    await nextTick()
    await nextTick()
    const under = style(wrapper, '.tab-underline')
    // lg: inset 6
    expect(under.top).toBe(`${TAB_HEIGHT + 12}px`)
    expect(under.height).toBe(`${TAB_HEIGHT - 24}px`)
    expect(under.opacity).toBe('1')
    const bg = style(wrapper, '.tab-background')
    expect(bg.top).toBe(`${TAB_HEIGHT}px`)
    expect(bg.height).toBe(`${TAB_HEIGHT}px`)
    expect(bg.width).toBe('200px')
    expect(wrapper.get('.tab-underline').classes()).toContain('no-transition')
    await vi.advanceTimersByTimeAsync(50)
    expect(wrapper.get('.tab-underline').classes()).not.toContain('no-transition')
  })

  it('reads the indicator thickness from the strip', async () => {
    fakeLayout(true)
    const spy = vi.spyOn(window, 'getComputedStyle')
    spy.mockImplementation(((element: Element) => {
      return {
        getPropertyValue: (name: string) => (name === '--underline-thickness' && (element as HTMLElement).classList?.contains('tabs-list') ? '7px' : ''),
        fontSize: '16px',
      } as unknown as CSSStyleDeclaration
    }) as typeof window.getComputedStyle)
    const wrapper = mountSidebar('dashboard')
    await nextTick()
    await nextTick()
    const under = style(wrapper, '.tab-underline')
    expect(under.width).toBe('7px')
    expect(under.left).toBe('2.5px')
  })

  it('a click asks for the tab, then the decorations move in the next frame', async () => {
    fakeLayout(true)
    const wrapper = mountSidebar('dashboard')
    await nextTick()
    await nextTick()
    await vi.advanceTimersByTimeAsync(50)
    await wrapper.findAll('button')[3].trigger('click')
    const tabs = wrapper.findComponent(UiTabs)
    expect(tabs.emitted('update:modelValue')).toEqual([['settings']])
    await vi.advanceTimersByTimeAsync(20)
    expect(style(wrapper, '.tab-background').top).toBe(`${3 * TAB_HEIGHT}px`)
    // after the first placement the highlight takes the row's width
    expect(style(wrapper, '.tab-background').width).toBe('100%')
    expect(wrapper.findAll('button')[3].attributes('aria-selected')).toBe('true')
  })

  it('ignores a second click within 200 ms of an animated move', async () => {
    fakeLayout(true)
    const wrapper = mountSidebar('dashboard')
    await nextTick()
    await nextTick()
    await vi.advanceTimersByTimeAsync(50)
    const tabs = wrapper.findComponent(UiTabs)
    await wrapper.findAll('button')[1].trigger('click')
    await vi.advanceTimersByTimeAsync(100)
    await wrapper.findAll('button')[2].trigger('click')
    expect(tabs.emitted('update:modelValue')).toEqual([['notifications']])
    await vi.advanceTimersByTimeAsync(200)
    await wrapper.findAll('button')[2].trigger('click')
    expect(tabs.emitted('update:modelValue')).toEqual([['notifications'], ['logs']])
  })

  it('a caller that ignores the event keeps its tab active while the decorations move', async () => {
    fakeLayout(true)
    const wrapper = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'dashboard', orientation: 'vertical', size: 'lg' }, attachTo: document.body })
    await nextTick()
    await nextTick()
    await wrapper.findAll('button')[2].trigger('click')
    await vi.advanceTimersByTimeAsync(20)
    expect(wrapper.findAll('button')[0].attributes('aria-selected')).toBe('true')
    expect((wrapper.get('.tab-background').element as HTMLElement).style.top).toBe(`${2 * TAB_HEIGHT}px`)
  })

  it('follows a change from outside and ignores a value that matches no tab', async () => {
    fakeLayout(true)
    const wrapper = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'dashboard', orientation: 'vertical', size: 'lg' }, attachTo: document.body })
    await nextTick()
    await nextTick()
    await wrapper.setProps({ modelValue: 'settings' })
    await nextTick()
    await vi.advanceTimersByTimeAsync(20)
    expect((wrapper.get('.tab-background').element as HTMLElement).style.top).toBe(`${3 * TAB_HEIGHT}px`)
    await vi.advanceTimersByTimeAsync(300)
    await wrapper.setProps({ modelValue: 'nowhere' })
    await nextTick()
    await vi.advanceTimersByTimeAsync(20)
    expect((wrapper.get('.tab-background').element as HTMLElement).style.top).toBe(`${3 * TAB_HEIGHT}px`)
  })

  it('with no matching tab shows neither decoration and never animates', async () => {
    fakeLayout(true)
    const wrapper = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'unknown' }, attachTo: document.body })
    await nextTick()
    await vi.advanceTimersByTimeAsync(100)
    expect((wrapper.get('.tab-background').element as HTMLElement).style.opacity).toBe('0')
    expect((wrapper.get('.tab-underline').element as HTMLElement).style.opacity).toBe('0')
    expect(wrapper.get('.tab-underline').classes()).toContain('no-transition')
  })

  it('with reduced motion the decorations move at once', async () => {
    fakeLayout(true)
    media.set('(prefers-reduced-motion: reduce)', true)
    const wrapper = mountSidebar('dashboard')
    await nextTick()
    await nextTick()
    await wrapper.findAll('button')[2].trigger('click')
    await nextTick()
    expect(style(wrapper, '.tab-background').top).toBe(`${2 * TAB_HEIGHT}px`)
  })

  it('a window resize moves the decorations without animation, then restores it', async () => {
    fakeLayout(true)
    const wrapper = mountSidebar('logs')
    await nextTick()
    await nextTick()
    await vi.advanceTimersByTimeAsync(50)
    window.dispatchEvent(new Event('resize'))
    await nextTick()
    expect(wrapper.get('.tab-underline').classes()).toContain('no-transition')
    window.dispatchEvent(new Event('resize'))
    await vi.advanceTimersByTimeAsync(5)
    window.dispatchEvent(new Event('resize'))
    await vi.advanceTimersByTimeAsync(10)
    // overlapping resizes restore the setting from before the first of them
    expect(wrapper.get('.tab-underline').classes()).not.toContain('no-transition')
    expect(style(wrapper, '.tab-background').width).toBe('200px')
  })

  it.each([
    // the second tab spans 100..200 px of the row
    ['full', 70, 115],
    ['50%', 50, 125],
    ['40px', 40, 130],
    ['2rem', 32, 134],
    ['24', 24, 138],
  ])('horizontal indicator width %s → %d px at left %d', async (underlineWidth, width, left) => {
    fakeLayout(false)
    const wrapper = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'notifications', underlineWidth }, attachTo: document.body })
    await nextTick()
    await nextTick()
    const under = (wrapper.get('.tab-underline').element as HTMLElement).style
    expect(under.width).toBe(`${width}px`)
    expect(under.left).toBe(`${left}px`)
    // 50 px row, inset 5, thickness 5
    expect(under.top).toBe('42.5px')
  })

  it('offers slots before, after and a content panel for the active tab', () => {
    const wrapper = mount(UiTabs, {
      props: { tabs: SIDEBAR, modelValue: 'logs', sticky: { side: 'top', offset: 12 } },
      slots: {
        before: '<i class="b">b</i>',
        after: '<i class="a">a</i>',
        content: ({ activeTab }: { activeTab?: { label: string } }) => h('p', activeTab?.label),
      },
    })
    expect(wrapper.find('.tabs-before .b').exists()).toBe(true)
    expect(wrapper.find('.tabs-after .a').exists()).toBe(true)
    const panel = wrapper.get('.tabs-content')
    expect(panel.attributes('role')).toBe('tabpanel')
    const logs = wrapper.findAll('button')[2]
    expect(panel.attributes('aria-labelledby')).toBe(logs.attributes('id'))
    expect(logs.attributes('aria-controls')).toBe(panel.attributes('id'))
    expect(panel.text()).toBe('Logs')
    expect(wrapper.get('.tabs-container').classes()).toContain('tabs-container--with-content')
    const strip = (wrapper.get('.tabs-list').element as HTMLElement).style
    expect([strip.position, strip.top, strip.zIndex]).toEqual(['sticky', '12px', '10'])
  })

  it('gives every strip its own ids, so two strips with equal values never share one', () => {
    const content = () => h('p', 'panel')
    const first = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'logs' }, slots: { content } })
    const second = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'logs' }, slots: { content } })
    const ids = [first, second].flatMap((w) => [...w.findAll('button').map((b) => b.attributes('id')), w.get('.tabs-content').attributes('id')])
    expect(new Set(ids).size).toBe(ids.length)
    for (const w of [first, second]) {
      const panel = w.get('.tabs-content')
      expect(w.findAll('button').map((b) => b.attributes('aria-controls'))).toEqual(Array(4).fill(panel.attributes('id')))
      expect(w.get(`#${panel.attributes('aria-labelledby')}`).text()).toBe('Logs')
    }
  })

  it('with no matching tab the first tab is the Tab stop', () => {
    const wrapper = mount(UiTabs, { props: { tabs: SIDEBAR, modelValue: 'nowhere' } })
    expect(wrapper.findAll('button').map((b) => b.attributes('tabindex'))).toEqual(['0', '-1', '-1', '-1'])
  })

  it('clears its move lock when no animation frame ever comes', async () => {
    fakeLayout(true)
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 1)
    const wrapper = mountSidebar('dashboard')
    await nextTick()
    await nextTick()
    await vi.advanceTimersByTimeAsync(50)
    const tabs = wrapper.findComponent(UiTabs)
    await wrapper.findAll('button')[1].trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(style(wrapper, '.tab-background').top).toBe(`${TAB_HEIGHT}px`)
    await wrapper.findAll('button')[2].trigger('click')
    expect(tabs.emitted('update:modelValue')).toEqual([['notifications'], ['logs']])
  })

  it.each([
    // [orientation, start, key, selected after]
    ['vertical', 'dashboard', 'ArrowDown', 'notifications'],
    ['vertical', 'dashboard', 'ArrowUp', 'settings'],
    ['vertical', 'settings', 'ArrowDown', 'dashboard'],
    ['vertical', 'logs', 'Home', 'dashboard'],
    ['vertical', 'notifications', 'End', 'settings'],
    ['horizontal', 'logs', 'ArrowRight', 'settings'],
    ['horizontal', 'dashboard', 'ArrowLeft', 'settings'],
    ['horizontal', 'logs', 'ArrowDown', 'logs'],
    ['horizontal', 'logs', 'Enter', 'logs'],
  ])('%s strip on %s: %s selects %s and focuses it', async (orientation, start, key, selected) => {
    fakeLayout(orientation === 'vertical')
    const wrapper = mountSidebar(start, { orientation })
    await nextTick()
    await nextTick()
    const from = wrapper.findAll('button').find((b) => b.attributes('aria-selected') === 'true')!
    ;(from.element as HTMLElement).focus()
    await from.trigger('keydown', { key })
    await nextTick()
    const active = wrapper.findAll('button').find((b) => b.attributes('aria-selected') === 'true')!
    expect(active.text()).toBe(SIDEBAR.find((t) => t.value === selected)!.label)
    expect(document.activeElement).toBe(active.element)
    expect(active.attributes('tabindex')).toBe('0')
  })

  it('arrow keys are not held back by the move lock of a click just before', async () => {
    fakeLayout(true)
    const wrapper = mountSidebar('dashboard')
    await nextTick()
    await nextTick()
    await vi.advanceTimersByTimeAsync(50)
    const tabs = wrapper.findComponent(UiTabs)
    await wrapper.findAll('button')[1].trigger('click')
    await wrapper.findAll('button')[1].trigger('keydown', { key: 'ArrowDown' })
    expect(tabs.emitted('update:modelValue')).toEqual([['notifications'], ['logs']])
    await vi.advanceTimersByTimeAsync(20)
    expect(style(wrapper, '.tab-background').top).toBe(`${2 * TAB_HEIGHT}px`)
  })
})
