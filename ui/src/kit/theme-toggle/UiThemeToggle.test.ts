import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { installFakeMedia, type FakeMedia } from '../testing/fakeMedia'

const KEY = 'quorvel-ui-theme'

// A fresh module graph stands for a fresh window with its own theme store.
async function freshToggle() {
  vi.resetModules()
  return (await import('./UiThemeToggle.vue')).default
}

// The first import transforms the icon library, which is slow on a loaded machine.
beforeAll(async () => {
  await import('./UiThemeToggle.vue')
}, 60_000)

let media: FakeMedia
const mounted: VueWrapper[] = []

beforeEach(() => {
  localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
  document.documentElement.className = ''
  media = installFakeMedia()
})

afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
  media.restore()
  document.body.innerHTML = ''
})

async function mountToggle(props: Record<string, unknown> = {}, attrs: Record<string, unknown> = {}) {
  const UiThemeToggle = await freshToggle()
  const wrapper = mount(UiThemeToggle, { props, attrs, attachTo: document.body })
  mounted.push(wrapper)
  return wrapper
}

describe('UiThemeToggle', () => {
  it('mounted hidden, it still applies the stored choice to its page', async () => {
    localStorage.setItem(KEY, 'dark')
    await mountToggle({}, { style: 'display: none' })
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })

  it('the button form cycles light, dark, system, light and its title names a theme', async () => {
    localStorage.setItem(KEY, 'light')
    const wrapper = await mountToggle()
    const seen: string[] = []
    const titles: string[] = []
    for (let i = 0; i < 3; i++) {
      titles.push(wrapper.findComponent({ name: 'UiTooltip' }).props('content'))
      await wrapper.get('button').trigger('click')
      seen.push(localStorage.getItem(KEY)!)
    }
    expect(seen).toEqual(['dark', 'system', 'light'])
    // the title names the theme the click goes to
    expect(titles).toEqual(['Switch to dark theme', 'Switch to system theme', 'Switch to light theme'])
  })

  describe('dropdown', () => {
    it('the trigger opens and closes the menu', async () => {
      const wrapper = await mountToggle({ variant: 'dropdown', size: 'xs' })
      const trigger = wrapper.get('.ui-theme-toggle-trigger')
      expect(trigger.classes()).toEqual(expect.arrayContaining(['ui-button-ghost', 'ui-button-xs', 'ui-button-squircle']))
      expect(trigger.text()).toBe('System')
      await trigger.trigger('click')
      expect(wrapper.findAll('.ui-theme-toggle-option').map((o) => o.text())).toEqual(['Light', 'Dark', 'System'])
      await trigger.trigger('click')
      expect(wrapper.find('.ui-theme-toggle-menu').exists()).toBe(false)
    })

    it('an option sets the choice, closes the menu and moves the indicator', async () => {
      const wrapper = await mountToggle({ variant: 'dropdown' })
      await wrapper.get('.ui-theme-toggle-trigger').trigger('click')
      const active = () => wrapper.findAll('.ui-theme-toggle-option').findIndex((o) => o.find('.ui-theme-toggle-indicator').exists())
      expect(active()).toBe(2)
      ;(wrapper.findAll('.ui-theme-toggle-option')[1].element as HTMLElement).click()
      await nextTick()
      expect(localStorage.getItem(KEY)).toBe('dark')
      expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
      expect(wrapper.find('.ui-theme-toggle-menu').exists()).toBe(false)
      expect(wrapper.get('.ui-theme-toggle-trigger').text()).toBe('Dark')
      await wrapper.get('.ui-theme-toggle-trigger').trigger('click')
      expect(active()).toBe(1)
    })

    it('a click outside closes the menu without a change; the listener goes with the chooser', async () => {
      const wrapper = await mountToggle({ variant: 'dropdown' })
      await wrapper.get('.ui-theme-toggle-trigger').trigger('click')
      document.body.click()
      await nextTick()
      expect(wrapper.find('.ui-theme-toggle-menu').exists()).toBe(false)
      expect(localStorage.getItem(KEY)).toBeNull()

      const remove = vi.spyOn(document, 'removeEventListener')
      wrapper.unmount()
      mounted.pop()
      expect(remove).toHaveBeenCalledWith('click', expect.any(Function))
    })
  })

  it('segmented: one pressed button per option, clicking sets it', async () => {
    localStorage.setItem(KEY, 'light')
    const wrapper = await mountToggle({ variant: 'segmented', includeLabel: true })
    const group = wrapper.get('[role="group"]')
    expect(group.attributes('aria-label')).toBe('Theme selection')
    const buttons = () => group.findAll('button')
    expect(buttons().map((b) => b.attributes('aria-label'))).toEqual(['Light theme', 'Dark theme', 'System theme'])
    expect(buttons().map((b) => b.attributes('aria-pressed'))).toEqual(['true', 'false', 'false'])
    expect(buttons()[0].classes()).toContain('ui-button-primary')
    expect(buttons()[1].classes()).toContain('ui-button-ghost')
    await buttons()[2].trigger('click')
    expect(localStorage.getItem(KEY)).toBe('system')
    expect(buttons().map((b) => b.attributes('aria-pressed'))).toEqual(['false', 'false', 'true'])
  })
})
