import { reactive } from 'vue'
import { invoke } from '../bridge'
import { defaultConfig, redactConfig, type Config } from '../types'
import type { Subscribe } from './useSubscriptions'

// The configuration the pages show. It is sent whole on every change and read again whenever the
// native side reports a change; log lines never carry its secrets.
export function useConfig() {
  const config = reactive<Config>(defaultConfig())

  async function read(loaded: string, failed: string): Promise<void> {
    try {
      const next = await invoke<Config>('get_config')
      Object.assign(config, next)
      console.log(loaded, redactConfig(next))
    } catch (error) {
      console.error(failed, error)
    }
  }

  const load = () => read('Loaded config:', 'Failed to load config:')

  function follow(subscribe: Subscribe): Promise<void> {
    return subscribe('config-changed', () => {
      console.log('Config changed, reloading...')
      void read('Reloaded config:', 'Failed to reload config:')
    })
  }

  /** Answers whether the configuration was saved. */
  async function update(section: keyof Config, key: string, value: unknown): Promise<boolean> {
    ;(config[section] as Record<string, unknown>)[key] = value
    const record = JSON.parse(JSON.stringify(config)) as Config
    try {
      await invoke('update_config', { config: record })
      console.log('Config saved:', redactConfig(record))
      return true
    } catch (error) {
      console.error('Failed to save config:', error)
      return false
    }
  }

  return { config, load, follow, update }
}
