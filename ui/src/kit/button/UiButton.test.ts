import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { h } from 'vue'
import UiButton from './UiButton.vue'

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('UiButton', () => {
  it.each([
    [{}, ['ui-button', 'ui-button-primary', 'ui-button-md', 'ui-button-color-primary']],
    [
      { variant: 'outline', size: 'xs', color: 'secondary', loading: true, disabled: true, fullWidth: true, icon: true, squircle: true },
      [
        'ui-button',
        'ui-button-outline',
        'ui-button-xs',
        'ui-button-color-secondary',
        'ui-button-loading',
        'ui-button-disabled',
        'ui-button-full-width',
        'ui-button-icon',
        'ui-button-squircle',
      ],
    ],
  ])('classes in order for %o', (props, classes) => {
    const wrapper = mount(UiButton, { props })
    expect(wrapper.get('button').classes()).toEqual(classes)
  })

  it('is a plain button that does not submit its form, with the caller attributes on it', async () => {
    const submit = vi.fn((event: Event) => event.preventDefault())
    const wrapper = mount({
      components: { UiButton },
      template: `<form @submit="submit"><UiButton class="extra" aria-label="Go" style="color: red" @click="clicked">Go</UiButton></form>`,
      methods: { submit, clicked: vi.fn() },
    })
    const button = wrapper.get('button')
    expect(button.attributes('type')).toBe('button')
    expect(button.classes()).toContain('extra')
    expect(button.attributes('aria-label')).toBe('Go')
    expect(button.attributes('style')).toContain('font-weight: 600')
    expect(button.attributes('style')).toContain('color: red')
    await button.trigger('click')
    expect(submit).not.toHaveBeenCalled()
  })

  it('emits click with the event; disabled or loading emits nothing', async () => {
    for (const [props, emits] of [
      [{}, 1],
      [{ disabled: true }, 0],
      [{ loading: true }, 0],
    ] as const) {
      const wrapper = mount(UiButton, { props })
      await wrapper.get('button').trigger('click')
      expect(wrapper.emitted('click')?.length ?? 0).toBe(emits)
      if (emits) expect(wrapper.emitted('click')![0][0]).toBeInstanceOf(MouseEvent)
    }
  })

  it.each([
    [{ tabindex: 3 }, '3', false],
    [{ tabindex: 3, disabled: true }, '-1', true],
    [{ tabindex: 3, loading: true }, '-1', true],
    [{}, undefined, false],
  ])('tab index and native disabled for %o', (props, tabindex, disabled) => {
    const button = mount(UiButton, { props }).get('button')
    expect(button.attributes('tabindex')).toBe(tabindex)
    expect(button.element.disabled).toBe(disabled)
  })

  it.each([
    ['xs', 16],
    ['sm', 18],
    ['md', 20],
    ['lg', 24],
    ['xl', 28],
    ['huge', 20],
  ])('loading at size %s shows a white %dpx circle and the loading text', (size, px) => {
    const wrapper = mount(UiButton, { props: { loading: true, size }, slots: { default: 'Save' } })
    const circle = wrapper.get('.loader-circle')
    expect(circle.attributes('style')).toContain(`width: ${px}px`)
    expect(wrapper.get('.loader-container').classes()).toEqual(['loader-container', 'loader-color-white'])
    expect(wrapper.get('.button-loading-content').text()).toBe('Loading...')
    expect(wrapper.text()).not.toContain('Save')
  })

  it('loading shows loadingText; an icon-only loading button shows only the loader', () => {
    expect(mount(UiButton, { props: { loading: true, loadingText: 'Installing...' } }).text()).toBe('Installing...')
    const icon = mount(UiButton, { props: { loading: true, icon: true }, slots: { icon: '★' } })
    expect(icon.text()).toBe('')
    expect(icon.find('.loader-circle').exists()).toBe(true)
  })

  it('lays out icons, label and alignment', () => {
    const wrapper = mount(UiButton, {
      props: { align: 'start', size: 'sm' },
      slots: { 'leading-icon': '<i>L</i>', default: 'Label', 'trailing-icon': '<i>T</i>', icon: '<b>I</b>' },
    })
    const content = wrapper.get('.button-content')
    expect(content.classes()).toEqual(['button-content', 'button-content-sm'])
    expect(content.element.children[0].className).toBe('leading-icon')
    expect(content.element.children[1].tagName).toBe('B')
    expect(content.element.children[2].className).toBe('button-text-content button-text-align-start')
    expect(content.element.children[3].className).toBe('trailing-icon')
    const bare = mount(UiButton, { slots: { default: 'x' } })
    expect(bare.find('.leading-icon').exists()).toBe(false)
    expect(bare.find('.trailing-icon').exists()).toBe(false)
  })

  it('an icon-only button shows only its icon slot', () => {
    const wrapper = mount(UiButton, { props: { icon: true }, slots: { icon: '<b>I</b>', default: 'hidden' } })
    expect(wrapper.text()).toBe('I')
  })

  it.each([
    [{ href: 'https://example.org/a' }, 'https://example.org/a'],
    [{ to: '/settings' }, '/settings'],
    [{ to: { name: 'main' } }, '#route-object-not-supported'],
  ])('with %o renders a link to %s', (props, address) => {
    const wrapper = mount(UiButton, { props, attrs: { 'data-extra': 'x' } })
    const link = wrapper.get('a')
    expect(link.attributes('href')).toBe(address)
    expect(link.classes()).toContain('ui-button')
    expect(link.attributes('data-extra')).toBeUndefined()
    expect(link.attributes('target')).toBeUndefined()
  })

  it('an external link opens without opener; a disabled link cancels the click', async () => {
    const external = mount(UiButton, { props: { href: 'https://example.org', external: true } }).get('a')
    expect(external.attributes('target')).toBe('_blank')
    expect(external.attributes('rel')).toBe('noopener noreferrer')

    const wrapper = mount(UiButton, { props: { href: '/x', disabled: true } })
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    wrapper.get('a').element.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(wrapper.emitted('click')).toBeUndefined()
  })

  it('a title becomes a tooltip, never a native title', async () => {
    vi.useFakeTimers()
    const wrapper = mount(UiButton, { props: { title: 'Dismiss' }, attachTo: document.body })
    expect(wrapper.get('button').attributes('title')).toBeUndefined()
    await wrapper.get('.ui-tooltip-container').trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(500)
    const tip = document.querySelector('[role="tooltip"]')!
    expect(tip.textContent).toBe('Dismiss')
    expect(tip.classList).toContain('ui-tooltip--visible')
    expect(tip.classList).toContain('ui-tooltip--top')
    wrapper.unmount()
  })

  it.each([
    [{ disabled: true, title: 'Mute' }, false],
    [{ loading: true, title: { content: 'Mute' } }, false],
    [{ disabled: true, title: { content: 'Mute', disabled: false } }, true],
  ])('tooltip of %o shown: %s', async (props, shown) => {
    vi.useFakeTimers()
    const wrapper = mount(UiButton, { props, attachTo: document.body })
    await wrapper.get('.ui-tooltip-container').trigger('mouseenter')
    await vi.advanceTimersByTimeAsync(1000)
    expect(document.querySelector('[role="tooltip"]') !== null).toBe(shown)
    wrapper.unmount()
  })

  it('renders slot content as text', () => {
    const wrapper = mount(UiButton, { slots: { default: () => h('span', '<b>bold</b>') } })
    expect(wrapper.find('b').exists()).toBe(false)
    expect(wrapper.text()).toBe('<b>bold</b>')
  })
})
