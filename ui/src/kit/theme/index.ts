export { useTheme, themeOptions, THEME_STORAGE_KEY } from './useTheme'
export type { ThemeChoice, ThemeOption, ThemeStore } from './useTheme'
