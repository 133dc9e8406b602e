import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { installFakeMedia, type FakeMedia } from '../testing/fakeMedia'

const KEY = 'quorvel-ui-theme'
const DARK = '(prefers-color-scheme: dark)'

// Every window is its own page with its own store: a fresh module stands for a fresh page.
async function freshStore() {
  vi.resetModules()
  const module = await import('./useTheme')
  return module.useTheme()
}

function documentTheme() {
  const root = document.documentElement
  return { attr: root.getAttribute('data-theme'), dark: root.classList.contains('dark') }
}

let media: FakeMedia

beforeEach(() => {
  localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
  document.documentElement.className = ''
  media = installFakeMedia({ [DARK]: false })
})

afterEach(() => {
  media.restore()
  vi.restoreAllMocks()
})

describe('theme store', () => {
  it.each([
    ['light', false, 'light', false],
    ['dark', false, 'dark', true],
    ['system', true, 'system', true],
    ['system', false, 'system', false],
    [null, true, 'system', true],
    ['Dark', false, 'system', false],
    ['midnight', true, 'system', true],
  ] as const)('stored %s with system dark %s → choice %s, dark %s', async (stored, systemDark, choice, dark) => {
    if (stored !== null) localStorage.setItem(KEY, stored)
    media.set(DARK, systemDark)
    const store = await freshStore()
    expect(store.currentTheme.value).toBe(choice)
    expect(store.isDark.value).toBe(dark)
    expect(documentTheme()).toEqual({ attr: dark ? 'dark' : 'light', dark })
    // An unknown stored value is left alone until the user chooses.
    expect(localStorage.getItem(KEY)).toBe(stored)
  })

  it('follows an operating-system switch at once while the choice is system', async () => {
    const store = await freshStore()
    expect(documentTheme().dark).toBe(false)
    media.set(DARK, true)
    expect(store.isDark.value).toBe(true)
    expect(documentTheme()).toEqual({ attr: 'dark', dark: true })
    store.setTheme('light')
    media.set(DARK, false)
    media.set(DARK, true)
    expect(documentTheme()).toEqual({ attr: 'light', dark: false })
  })

  it('setTheme stores the choice and applies it', async () => {
    const store = await freshStore()
    store.setTheme('dark')
    expect(localStorage.getItem(KEY)).toBe('dark')
    expect(documentTheme()).toEqual({ attr: 'dark', dark: true })
    // A window opened later reads the newest choice.
    const later = await freshStore()
    expect(later.currentTheme.value).toBe('dark')
  })

  it('cycleTheme goes light, dark, system, light; toggle flips what is shown', async () => {
    const store = await freshStore()
    store.setTheme('light')
    const seen: string[] = []
    for (let i = 0; i < 3; i++) {
      store.cycleTheme()
      seen.push(store.currentTheme.value)
    }
    expect(seen).toEqual(['dark', 'system', 'light'])
    media.set(DARK, true)
    store.setTheme('system')
    store.toggle()
    expect(store.currentTheme.value).toBe('light')
    store.toggle()
    expect(store.currentTheme.value).toBe('dark')
  })

  it('labels and options', async () => {
    const store = await freshStore()
    expect(store.themeLabel.value).toBe('System')
    store.setTheme('dark')
    expect(store.themeLabel.value).toBe('Dark')
    expect(store.themeOptions.map((o) => [o.value, o.label, o.icon])).toEqual([
      ['light', 'Light', 'sun'],
      ['dark', 'Dark', 'moon'],
      ['system', 'System', 'monitor'],
    ])
  })

  it('is one store per page', async () => {
    vi.resetModules()
    const { useTheme } = await import('./useTheme')
    expect(useTheme()).toBe(useTheme())
  })

  it('keeps applying after the component that created it is gone', async () => {
    vi.resetModules()
    const { useTheme } = await import('./useTheme')
    const Creator = defineComponent({
      setup() {
        useTheme()
        return () => h('div')
      },
    })
    const wrapper = mount(Creator)
    wrapper.unmount()
    useTheme().setTheme('dark')
    expect(documentTheme()).toEqual({ attr: 'dark', dark: true })
  })
})

describe('theme store with a failing storage', () => {
  it('reading fails: warns and uses system', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const failure = new Error('denied')
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw failure
    })
    const store = await freshStore()
    expect(store.currentTheme.value).toBe('system')
    expect(warn).toHaveBeenCalledWith('Failed to read theme preference from localStorage:', failure)
  })

  it('writing fails: warns and still applies to this page', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const failure = new Error('quota')
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw failure
    })
    const store = await freshStore()
    store.setTheme('dark')
    expect(store.currentTheme.value).toBe('dark')
    expect(documentTheme()).toEqual({ attr: 'dark', dark: true })
    expect(warn).toHaveBeenCalledWith('Failed to save theme preference to localStorage:', failure)
  })
})
