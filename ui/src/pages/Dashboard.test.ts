import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import Dashboard from './Dashboard.vue'

describe('Home page', () => {
  it.each([
    [{ connected: false, message: 'Initializing...' }, 'Disconnected'],
    [{ connected: false, message: 'Connecting...' }, 'Disconnected'],
    [{ connected: true, message: 'Connected to Home Assistant' }, 'Connected to Home Assistant'],
  ])('status %j shows the badge %s and never the message', (status, badge) => {
    const wrapper = mount(Dashboard, { props: { connectionStatus: status } })
    expect(wrapper.get('[data-testid="status-badge"]').text()).toBe(badge)
    if (!status.connected) expect(wrapper.text()).not.toContain(status.message)
  })

  it('each click sends its trigger, connected or not, without debounce', async () => {
    const wrapper = mount(Dashboard, { props: { connectionStatus: { connected: false, message: '' } } })
    const items = wrapper.findAll('.action-item')
    expect(items.map((i) => i.get('.action-item-title').text())).toEqual(['User Active', 'User Idle', 'Screen Locked', 'Screen Unlocked'])
    for (const item of items) await item.trigger('click')
    await items[0].trigger('click')
    expect(wrapper.emitted('sendTrigger')).toEqual([['user_active'], ['user_idle'], ['screen_locked'], ['screen_unlocked'], ['user_active']])
  })
})
