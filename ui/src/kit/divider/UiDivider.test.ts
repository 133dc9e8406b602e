import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import UiDivider from './UiDivider.vue'

function styleOf(wrapper: ReturnType<typeof mount>) {
  return (wrapper.get('.ui-divider').element as HTMLElement).style
}

describe('UiDivider', () => {
  it('a horizontal line: width, margins and thickness, numbers as pixels', () => {
    const wrapper = mount(UiDivider, { props: { thickness: 2, margin: 8, spacing: '50%' } })
    const style = styleOf(wrapper)
    expect([style.width, style.marginTop, style.marginBottom, style.height]).toEqual(['50%', '8px', '8px', '2px'])
    expect(style.getPropertyValue('--divider-thickness')).toBe('2px')
    expect(style.getPropertyValue('--divider-color')).toBe('var(--kesno-divider-color)')
    expect(wrapper.get('.ui-divider').classes()).toEqual(['ui-divider', 'ui-divider--horizontal', 'ui-divider--solid'])
  })

  it('a vertical line as in a toolbar', () => {
    const wrapper = mount(UiDivider, { props: { orientation: 'vertical', spacing: '28px', margin: '4px', variant: 'dashed' } })
    const style = styleOf(wrapper)
    expect([style.height, style.marginLeft, style.marginRight, style.width]).toEqual(['28px', '4px', '4px', '1px'])
    expect(wrapper.get('.ui-divider').classes()).toContain('ui-divider--dashed')
  })

  it.each([
    [undefined, 'var(--kesno-divider-color)'],
    ['#E5E7EB', 'var(--kesno-divider-color)'],
    ['#ff0000', '#ff0000'],
  ])('colour %s → %s', (color, expected) => {
    expect(styleOf(mount(UiDivider, { props: { color } })).getPropertyValue('--divider-color')).toBe(expected)
  })

  it('with text: text classes, no own thickness, text as text', () => {
    const wrapper = mount(UiDivider, { props: { text: '<i>or</i>', textPosition: 'left' } })
    expect(wrapper.get('.ui-divider').classes()).toEqual(
      expect.arrayContaining(['ui-divider--with-text', 'ui-divider--text-left']),
    )
    expect(styleOf(wrapper).height).toBe('')
    expect(wrapper.find('i').exists()).toBe(false)
    expect(wrapper.get('.ui-divider-text').text()).toBe('<i>or</i>')
  })
})
