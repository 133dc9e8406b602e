import { reactive } from 'vue'
import { invoke } from '../bridge'
import { defaultSettings, type AppSettings } from '../types'

// The settings record the pages show; every change is saved as the whole record.
export function useAppSettings() {
  const settings = reactive<AppSettings>(defaultSettings())

  async function load(): Promise<void> {
    try {
      const loaded = await invoke<AppSettings>('get_app_settings')
      Object.assign(settings, loaded)
      console.log('Loaded settings:', loaded)
    } catch (error) {
      console.error('Failed to load settings:', error)
    }
  }

  async function update<K extends keyof AppSettings>(key: K, value: AppSettings[K]): Promise<void> {
    settings[key] = value
    const record = { ...settings }
    try {
      await invoke('update_app_settings', { settings: record })
      console.log('Settings saved:', record)
    } catch (error) {
      console.error('Failed to save settings:', error)
    }
  }

  return { settings, load, update }
}
