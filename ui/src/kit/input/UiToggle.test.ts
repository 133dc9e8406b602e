import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import UiToggle from './UiToggle.vue'

describe('UiToggle', () => {
  it.each([
    [false, true],
    [true, false],
  ])('a click on a toggle showing %s emits %s and keeps showing the property', async (value, emitted) => {
    const wrapper = mount(UiToggle, { props: { modelValue: value } })
    const button = wrapper.get('button')
    await button.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([[emitted]])
    // the page never wrote the value back
    expect(button.attributes('aria-pressed')).toBe(String(value))
    expect(button.attributes('data-state')).toBe(value ? 'checked' : 'unchecked')
    expect(button.classes()).toContain(value ? 'ui-toggle--on' : 'ui-toggle--off')
    expect(wrapper.get('.ui-toggle-thumb').classes()).toContain(value ? 'ui-toggle-thumb--on' : 'ui-toggle-thumb--off')
  })

  it('a disabled toggle stays focusable and ignores clicks', async () => {
    const wrapper = mount(UiToggle, { props: { modelValue: true, disabled: true } })
    const button = wrapper.get('button')
    expect(button.element.disabled).toBe(false)
    expect(button.attributes('type')).toBe('button')
    expect(button.classes()).toContain('ui-toggle--disabled')
    await button.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  it('label names the button; the id is made once unless given', async () => {
    const wrapper = mount(UiToggle, { props: { label: 'Monitor Idle', required: true } })
    const button = wrapper.get('button')
    const id = button.attributes('id')!
    expect(id).toMatch(/^ui-toggle-[0-9a-z]{9}$/)
    const label = wrapper.get('label')
    expect(label.attributes('id')).toBe(`${id}-label`)
    expect(label.attributes('for')).toBe(id)
    expect(button.attributes('aria-labelledby')).toBe(`${id}-label`)
    expect(wrapper.get('.ui-toggle-required').text()).toBe('*')
    await wrapper.setProps({ modelValue: true })
    expect(wrapper.get('button').attributes('id')).toBe(id)

    const named = mount(UiToggle, { props: { id: 'auto-start' } })
    expect(named.get('button').attributes('id')).toBe('auto-start')
    expect(named.get('button').attributes('aria-labelledby')).toBeUndefined()
  })

  it('a size given by the page is a plain attribute of the outer element', () => {
    const wrapper = mount(UiToggle, { attrs: { size: 'sm' } })
    expect(wrapper.get('.ui-toggle-container').attributes('size')).toBe('sm')
    expect(wrapper.get('button').attributes('size')).toBeUndefined()
  })
})
