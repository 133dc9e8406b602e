import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import UiAlert from './UiAlert.vue'

describe('UiAlert', () => {
  it.each(['success', 'error', 'warning', 'info'] as const)('variant %s', (variant) => {
    const wrapper = mount(UiAlert, { props: { variant, message: 'm' } })
    expect(wrapper.get('.kesno-component-scope [role="alert"]').classes()).toEqual(['alert', `alert-${variant}`])
  })

  it('stays until the parent removes it; dismiss fires once per click', async () => {
    const wrapper = mount(UiAlert, { props: { dismissible: true, message: 'Saved' } })
    const close = wrapper.get('button')
    expect(close.text()).toBe('Dismiss')
    await close.trigger('click')
    await close.trigger('click')
    expect(wrapper.emitted('dismiss')).toHaveLength(2)
    expect(wrapper.find('[role="alert"]').exists()).toBe(true)
  })

  it('title without message keeps a message row; the slot replaces the message; all text', () => {
    const titled = mount(UiAlert, { props: { title: 'Heads up' } })
    expect(titled.get('h3').text()).toBe('Heads up')
    expect(titled.find('.alert-message').exists()).toBe(true)
    const slotted = mount(UiAlert, { props: { message: 'ignored' }, slots: { default: 'from slot' } })
    expect(slotted.get('.alert-message').text()).toBe('from slot')
    const markup = mount(UiAlert, { props: { message: 'line 1\n<b>line 2</b>' } })
    expect(markup.find('b').exists()).toBe(false)
    expect(markup.get('.alert-message').element.textContent).toBe('line 1\n<b>line 2</b>')
    expect(mount(UiAlert).find('button').exists()).toBe(false)
  })
})
