import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import Logs from './Logs.vue'

describe('Logs page', () => {
  it('shows "No logs yet" and no entry for an empty list', () => {
    const wrapper = mount(Logs, { props: { logs: [] } })
    expect(wrapper.text()).toContain('No logs yet')
    expect(wrapper.findAll('.log-entry')).toHaveLength(0)
  })

  it('renders one entry per line in list order (the browser test checks newest on top), markup as text', () => {
    const lines = ['a', '<b>b</b>', '<img src=x onerror="alert(1)">']
    const wrapper = mount(Logs, { props: { logs: lines } })
    expect(wrapper.findAll('.log-entry').map((e) => e.text())).toEqual(lines)
    expect(wrapper.find('.log-entry b, .log-entry img').exists()).toBe(false)
  })
})
