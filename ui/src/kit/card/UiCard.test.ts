import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import UiCard from './UiCard.vue'

describe('UiCard', () => {
  it('a page card: classes from its props plus the caller class, body only', () => {
    const wrapper = mount(UiCard, {
      props: { variant: 'minimal', color: 'secondary', shadow: 'none' },
      attrs: { class: 'profile-item' },
      slots: { default: '<p>content</p>' },
    })
    const card = wrapper.get('.ui-card')
    expect(card.classes()).toEqual(
      expect.arrayContaining(['ui-card', 'ui-card-minimal', 'ui-card-padding-md', 'ui-card-shadow-none', 'ui-card-color-secondary', 'profile-item']),
    )
    expect(wrapper.find('.ui-card-header').exists()).toBe(false)
    expect(wrapper.find('.ui-card-footer').exists()).toBe(false)
    expect(wrapper.get('.ui-card-content').text()).toBe('content')
  })

  it('passes no listener and no attribute but class to its element', async () => {
    const onClick = vi.fn()
    const wrapper = mount(UiCard, { attrs: { id: 'card-1', onClick, 'data-x': '1' }, slots: { default: 'x' } })
    const card = wrapper.get('.ui-card')
    expect(card.attributes('id')).toBeUndefined()
    expect(card.attributes('data-x')).toBeUndefined()
    await card.trigger('click')
    expect(onClick).not.toHaveBeenCalled()
  })

  it.each([
    [{ props: { title: 'Connection' } }, true, 'Connection'],
    [{ props: { subtitle: 'Sub' } }, true, 'Sub'],
    [{ slots: { title: '<b>T</b>' } }, false, ''],
    [{ slots: { 'leading-icon': '<i>i</i>' } }, true, 'i'],
    [{ slots: { header: '<span>own header</span>' }, props: { title: 'ignored' } }, true, 'own header'],
  ])('header for %o: %s', (options, present, text) => {
    const wrapper = mount(UiCard, options as never)
    expect(wrapper.find('.ui-card-header').exists()).toBe(present)
    if (present) expect(wrapper.get('.ui-card-header').text()).toBe(text)
  })

  it('default header: leading icon, title block, trailing icon, actions in order', () => {
    const wrapper = mount(UiCard, {
      props: { title: 'Title', subtitle: 'Subtitle' },
      slots: { 'leading-icon': '<i class="l"></i>', 'trailing-icon': '<i class="t"></i>', actions: '<button class="act">a</button>', footer: 'foot' },
    })
    const header = wrapper.get('.ui-card-header').element
    expect(Array.from(header.children).map((c) => c.className)).toEqual(['l', 'ui-card-title-wrapper', 't', 'act'])
    expect(wrapper.get('h2.ui-card-title').text()).toBe('Title')
    expect(wrapper.get('p.ui-card-subtitle').text()).toBe('Subtitle')
    expect(wrapper.get('.ui-card-footer').text()).toBe('foot')
  })

  it('shows its title as text', () => {
    const wrapper = mount(UiCard, { props: { title: '<img src=x>' } })
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.get('.ui-card-title').text()).toBe('<img src=x>')
  })
})
