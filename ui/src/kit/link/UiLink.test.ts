import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import UiLink from './UiLink.vue'

afterEach(() => document.documentElement.removeAttribute('style'))

describe('UiLink', () => {
  it('without href and to it is a button that emits click; disabled emits nothing', async () => {
    const wrapper = mount(UiLink, { slots: { default: 'Forgot password?' } })
    expect(wrapper.element.tagName).toBe('BUTTON')
    expect(wrapper.attributes('type')).toBe('button')
    await wrapper.trigger('click')
    expect(wrapper.emitted('click')![0][0]).toBeInstanceOf(MouseEvent)

    const disabled = mount(UiLink, { props: { disabled: true } })
    expect((disabled.element as HTMLButtonElement).disabled).toBe(true)
    disabled.element.dispatchEvent(new MouseEvent('click'))
    expect(disabled.emitted('click')).toBeUndefined()
  })

  it.each([
    [{ href: 'https://example.org' }, 'https://example.org'],
    [{ to: '/account' }, '/account'],
    [{ to: { name: 'account' } }, '#route-object-not-supported'],
  ])('%o links to %s', (props, address) => {
    const wrapper = mount(UiLink, { props })
    expect(wrapper.element.tagName).toBe('A')
    expect(wrapper.attributes('href')).toBe(address)
    expect(wrapper.classes()).toEqual(['ui-link', 'ui-link-primary', 'ui-link-md'])
  })

  it('an external link opens without opener or referrer; a disabled link cancels navigation', () => {
    const external = mount(UiLink, { props: { href: 'https://example.org', external: true } })
    expect(external.attributes('target')).toBe('_blank')
    expect(external.attributes('rel')).toBe('noopener noreferrer')
    const disabled = mount(UiLink, { props: { href: '/x', disabled: true } })
    const event = new MouseEvent('click', { cancelable: true })
    disabled.element.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(disabled.emitted('click')).toBeUndefined()
    expect(disabled.attributes('aria-disabled')).toBe('true')
  })

  it.each([
    ['danger', '#dc2626', '#bb2020'],
    ['success', '#059669', '#048059'],
    ['warning', '#d97706', '#b86505'],
  ])('colour %s is %s with hover %s, mixed 85 to 15 with black', (color, base, hover) => {
    const style = (mount(UiLink, { props: { color } }).element as HTMLElement).style
    expect(style.getPropertyValue('--ui-link-color')).toBe(base)
    expect(style.getPropertyValue('--ui-link-hover-color')).toBe(hover)
  })

  it('colour primary reads the document accent when drawn', () => {
    expect((mount(UiLink, { props: { color: 'primary' } }).element as HTMLElement).style.getPropertyValue('--ui-link-color')).toBe('#EA00A8')
    document.documentElement.style.setProperty('--quorvel-accent', '#0078d4')
    const style = (mount(UiLink, { props: { color: 'primary' } }).element as HTMLElement).style
    expect(style.getPropertyValue('--ui-link-color')).toBe('#0078d4')
    expect(style.getPropertyValue('--ui-link-hover-color')).toBe('#0066b4')
  })
})
