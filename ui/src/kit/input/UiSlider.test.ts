import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import UiSlider from './UiSlider.vue'

afterEach(() => vi.useRealTimers())

function progressWidth(wrapper: ReturnType<typeof mount>): number {
  return Number.parseFloat((wrapper.get('.slider-progress').element as HTMLElement).style.width)
}

function thumbLeft(wrapper: ReturnType<typeof mount>): number {
  return Number.parseFloat((wrapper.get('.slider-thumb').element as HTMLElement).style.left)
}

// One native input event, as a step of the range input gives.
async function input(wrapper: ReturnType<typeof mount>, value: string) {
  const range = wrapper.get('input').element as HTMLInputElement
  range.value = value
  await wrapper.get('input').trigger('input')
}

describe('UiSlider', () => {
  it.each([
    [{ min: 60, max: 900, step: 30, modelValue: 300 }, (240 / 840) * 100, '300'],
    [{ min: 0, max: 1, step: 0.01, modelValue: 0.25 }, 25, '0.3'],
    [{ min: 0, max: 1, step: 0.01, modelValue: 1 }, 100, '1.0'],
    [{ min: 0, max: 100, modelValue: 150 }, 100, '150'],
    [{ min: 0, max: 100, modelValue: -5 }, 0, '-5'],
    [{ min: 5, max: 5, modelValue: 5 }, 0, '5'],
    [{ modelValue: null }, 0, '0'],
  ])('%o draws %d %% and shows %s', (props, percent, badge) => {
    const wrapper = mount(UiSlider, { props: props as never })
    expect(progressWidth(wrapper)).toBeCloseTo(percent, 5)
    expect(thumbLeft(wrapper)).toBeCloseTo(percent, 5)
    expect(wrapper.get('.slider-value').text()).toBe(badge)
  })

  it('appends the unit to the badge, the ends and the tick labels', () => {
    const wrapper = mount(UiSlider, {
      props: { min: 0, max: 100, modelValue: 40, unit: '%', showMinMax: true, showTicks: true, showTickLabels: true },
    })
    expect(wrapper.get('.slider-value').text()).toBe('40%')
    expect(wrapper.get('.slider-min-label').text()).toBe('0%')
    expect(wrapper.get('.slider-max-label').text()).toBe('100%')
    const ticks = wrapper.findAll('.slider-tick')
    expect(ticks.map((t) => t.get('.slider-tick-label').text())).toEqual(['0%', '25%', '50%', '75%', '100%'])
    expect(ticks.map((t) => (t.element as HTMLElement).style.left)).toEqual(['0%', '25%', '50%', '75%', '100%'])
  })

  it('ticks without labels, and fractional ticks with one decimal', () => {
    const plain = mount(UiSlider, { props: { showTicks: true, tickCount: 3 } })
    expect(plain.findAll('.slider-tick-mark')).toHaveLength(3)
    expect(plain.find('.slider-tick-label').exists()).toBe(false)
    const fine = mount(UiSlider, { props: { min: 0, max: 1, step: 0.1, showTicks: true, showTickLabels: true, tickCount: 3 } })
    expect(fine.findAll('.slider-tick-label').map((t) => t.text())).toEqual(['0.0', '0.5', '1.0'])
  })

  it('emits the number on every input event and change at the end', async () => {
    const wrapper = mount(UiSlider, { props: { min: 0, max: 1, step: 0.01, modelValue: 0.5 } })
    await input(wrapper, '0.51')
    await wrapper.setProps({ modelValue: 0.51 })
    await input(wrapper, '0.52')
    await wrapper.setProps({ modelValue: 0.52 })
    await wrapper.get('input').trigger('change')
    expect(wrapper.emitted('update:modelValue')).toEqual([[0.51], [0.52]])
    expect(wrapper.emitted('change')).toEqual([[0.52]])
  })

  it('a single click does not drag; a drag does from its second input event until 100 ms after', async () => {
    vi.useFakeTimers()
    const wrapper = mount(UiSlider, { props: { modelValue: 10 } })
    const root = () => wrapper.get('.slider-wrapper').classes()
    const range = wrapper.get('input')

    await range.trigger('mousedown')
    await input(wrapper, '30')
    await range.trigger('mouseup')
    expect(root()).not.toContain('slider-dragging')
    expect(wrapper.emitted('update:modelValue')).toEqual([[30]])

    await range.trigger('mousedown')
    await input(wrapper, '31')
    expect(root()).not.toContain('slider-dragging')
    await input(wrapper, '32')
    expect(root()).toContain('slider-dragging')
    await vi.advanceTimersByTimeAsync(99)
    await input(wrapper, '33')
    await vi.advanceTimersByTimeAsync(99)
    expect(root()).toContain('slider-dragging')
    await vi.advanceTimersByTimeAsync(1)
    expect(root()).not.toContain('slider-dragging')

    // releasing the pointer ends it at once
    await range.trigger('mousedown')
    await input(wrapper, '40')
    await input(wrapper, '41')
    expect(root()).toContain('slider-dragging')
    await range.trigger('mouseup')
    expect(root()).not.toContain('slider-dragging')
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['a text', 'Too low', true, 'Too low'],
    ['true', true, true, null],
    ['nothing', undefined, false, null],
  ])('error as %s: style %s, text %s', (_, error, styled, text) => {
    const wrapper = mount(UiSlider, { props: { error, helpText: 'Help' } })
    expect(wrapper.get('.slider-container').classes().includes('slider-error')).toBe(styled)
    if (text) {
      expect(wrapper.get('.slider-error-text').text()).toBe(text)
      expect(wrapper.find('.slider-help-text').exists()).toBe(false)
    } else {
      expect(wrapper.get('.slider-help-text').text()).toBe('Help')
    }
  })

  it('native range input settings, label and classes', () => {
    const wrapper = mount(UiSlider, {
      props: { min: 5, max: 30, step: 5, modelValue: 10, inputId: 'countdown', label: 'Countdown', required: true, disabled: true, size: 'sm', color: 'secondary' },
    })
    const range = wrapper.get('input')
    expect(range.attributes()).toMatchObject({ type: 'range', id: 'countdown', min: '5', max: '30', step: '5' })
    expect(range.element.value).toBe('10')
    expect(range.element.disabled).toBe(true)
    expect(range.element.required).toBe(true)
    expect(wrapper.get('label').attributes('for')).toBe('countdown')
    expect(wrapper.get('.slider-required').text()).toBe('*')
    expect(wrapper.get('.slider-wrapper').classes()).toEqual(['slider-wrapper', 'slider-size-sm', 'slider-color-secondary', 'slider-disabled'])
  })

  it('without label and value badge there is no header', () => {
    const wrapper = mount(UiSlider, { props: { showValue: false } })
    expect(wrapper.find('.slider-header').exists()).toBe(false)
  })
})
