// The page's theme store: the light / dark / system choice, stored in the browser storage that all
// windows of the program share, and written onto the html element.
import { computed, effectScope, readonly, ref, watch, type ComputedRef, type Ref } from 'vue'

export type ThemeChoice = 'light' | 'dark' | 'system'

export interface ThemeOption {
  value: ThemeChoice
  label: string
  icon: 'sun' | 'moon' | 'monitor'
}

export interface ThemeStore {
  currentTheme: Readonly<Ref<ThemeChoice>>
  isDark: ComputedRef<boolean>
  themeLabel: ComputedRef<string>
  themeOptions: readonly ThemeOption[]
  setTheme: (choice: ThemeChoice) => void
  toggle: () => void
  cycleTheme: () => void
  initialize: () => void
}

export const THEME_STORAGE_KEY = 'quorvel-ui-theme'

export const themeOptions: readonly ThemeOption[] = Object.freeze([
  { value: 'light', label: 'Light', icon: 'sun' },
  { value: 'dark', label: 'Dark', icon: 'moon' },
  { value: 'system', label: 'System', icon: 'monitor' },
])

const DARK_QUERY = '(prefers-color-scheme: dark)'

function isChoice(value: unknown): value is ThemeChoice {
  return value === 'light' || value === 'dark' || value === 'system'
}

function hasDocument(): boolean {
  return typeof window !== 'undefined' && typeof document !== 'undefined'
}

function readStoredChoice(): ThemeChoice {
  if (!hasDocument()) return 'system'
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY)
    return isChoice(stored) ? stored : 'system'
  } catch (error) {
    console.warn('Failed to read theme preference from localStorage:', error)
    return 'system'
  }
}

function writeStoredChoice(choice: ThemeChoice): void {
  if (!hasDocument()) return
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, choice)
  } catch (error) {
    console.warn('Failed to save theme preference to localStorage:', error)
  }
}

function applyToDocument(dark: boolean): void {
  if (!hasDocument()) return
  const root = document.documentElement
  root.setAttribute('data-theme', dark ? 'dark' : 'light')
  root.classList.toggle('dark', dark)
}

function createThemeStore(): ThemeStore {
  const choice = ref<ThemeChoice>('system')
  const systemDark = ref(false)
  let initialized = false
  let stopQuery: (() => void) | null = null

  const isDark = computed(() => choice.value === 'dark' || (choice.value === 'system' && systemDark.value))
  const themeLabel = computed(() => {
    if (choice.value === 'light') return 'Light'
    if (choice.value === 'dark') return 'Dark'
    return 'System'
  })

  function followSystemPreference(): void {
    if (!hasDocument() || typeof window.matchMedia !== 'function') return
    const query = window.matchMedia(DARK_QUERY)
    systemDark.value = query.matches
    if (stopQuery) return
    const onChange = (event: MediaQueryListEvent) => {
      systemDark.value = event.matches
    }
    if (typeof query.addEventListener === 'function') {
      query.addEventListener('change', onChange)
      stopQuery = () => query.removeEventListener('change', onChange)
    } else {
      query.addListener(onChange)
      stopQuery = () => query.removeListener(onChange)
    }
  }

  function initialize(): void {
    followSystemPreference()
    choice.value = readStoredChoice()
    applyToDocument(isDark.value)
    if (initialized) return
    initialized = true
    // sync: a new choice or a system change shows on the page before anything else runs.
    watch(isDark, (dark) => applyToDocument(dark), { flush: 'sync' })
  }

  function setTheme(next: ThemeChoice): void {
    choice.value = next
    writeStoredChoice(next)
  }

  function toggle(): void {
    setTheme(isDark.value ? 'light' : 'dark')
  }

  function cycleTheme(): void {
    const next: Record<ThemeChoice, ThemeChoice> = { light: 'dark', dark: 'system', system: 'light' }
    setTheme(next[choice.value] ?? 'light')
  }

  return {
    currentTheme: readonly(choice),
    isDark,
    themeLabel,
    themeOptions,
    setTheme,
    toggle,
    cycleTheme,
    initialize,
  }
}

let store: ThemeStore | null = null

/**
 * The page's one theme store, created and initialised on the first call. It lives in a detached
 * effect scope: the component that happens to create it may unmount, the store must not stop.
 */
export function useTheme(): ThemeStore {
  if (!store) {
    const scope = effectScope(true)
    store = scope.run(() => {
      const created = createThemeStore()
      created.initialize()
      return created
    })!
  }
  return store
}
