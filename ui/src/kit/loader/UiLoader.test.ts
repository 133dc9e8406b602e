import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import UiLoader from './UiLoader.vue'


function box(wrapper: ReturnType<typeof mount>, selector: string) {
  const style = (wrapper.get(selector).element as HTMLElement).style
  return [style.width, style.height]
}

describe('UiLoader', () => {
  it.each([
    ['sm', '32px'],
    ['md', '48px'],
    ['lg', '64px'],
    ['xl', '80px'],
    [24, '24px'],
    ['giant', '48px'],
  ])('circle of size %s is %s square', (size, px) => {
    expect(box(mount(UiLoader, { props: { size } }), '.loader-circle')).toEqual([px, px])
  })

  // 1.5 x size wide and a tenth of it high, at least 4 px; full width when asked.
  it.each([
    [{}, ['72px', '4.8px']],
    [{ size: 'sm' }, ['48px', '4px']],
    [{ fullWidth: true }, ['100%', '4.8px']],
  ])('bar %o is %o', (props, expected) => {
    const wrapper = mount(UiLoader, { props: { variant: 'bar', ...props } })
    expect(box(wrapper, '.loader-bar')).toEqual(expected)
    wrapper.unmount()
  })

  it('spinner draws the mark twice with the given stroke weight', () => {
    const wrapper = mount(UiLoader, { props: { variant: 'spinner', size: 64, weight: 12 } })
    const paths = wrapper.findAll('path')
    expect(paths).toHaveLength(2)
    expect(paths.map((p) => p.attributes('stroke-width'))).toEqual(['12', '12'])
    expect(paths[1].classes()).toContain('loader-animated-path')
    expect(wrapper.get('svg').attributes()).toMatchObject({ width: '64', height: '64', viewBox: '0 0 500 500' })
  })

  it('an unknown variant shows only its caption; classes carry colour and centring', () => {
    const wrapper = mount(UiLoader, { props: { variant: 'dots', text: 'Signing in...', color: 'danger', centered: false } })
    expect(wrapper.find('svg').exists()).toBe(false)
    expect(wrapper.get('.loader-text').text()).toBe('Signing in...')
    expect(wrapper.classes()).toEqual(['loader-container', 'loader-color-danger'])
    expect(mount(UiLoader).classes()).toEqual(['loader-container', 'loader-centered', 'loader-color-primary'])
  })
})
