// The records the native side answers, in their JSON form.

export interface ConnectionStatus {
  connected: boolean
  message: string
}

export interface AppSettings {
  autoStart: boolean
  startMinimized: boolean
  minimizeToTray: boolean
  masterVolume: number
  countdownDuration: number
}

export interface MqttConfig {
  broker: string
  port: number
  username: string | null
  password: string | null
}

export interface TriggersConfig {
  monitor_idle: boolean
  idle_timeout: number
  monitor_screen_lock: boolean
}

export interface ActionsConfig {
  allow_shutdown: boolean
  allow_restart: boolean
  allow_lock: boolean
  allow_sleep: boolean
  confirm_shutdown: boolean
  confirm_restart: boolean
}

export interface HomeAssistantConfig {
  url: string | null
  access_token: string | null
}

export interface Config {
  homeassistant: HomeAssistantConfig
  mqtt: MqttConfig
  triggers: TriggersConfig
  actions: ActionsConfig
}

export interface NotificationProfile {
  name: string
  title: string
  message: string
  sound_path: string | null
  image_path?: string | null
  enabled: boolean
  volume: number
  muted: boolean
}

/** What the create form gives: the page adds `enabled` and `muted`. */
export interface NewProfile {
  name: string
  title: string
  message: string
  sound_path: string | null
  volume: number
}

export interface UpdateInfo {
  current_version: string
  new_version: string
  body: string | null
}

// The Home Assistant server's usual host name on a local network.
export const DEFAULT_BROKER = 'homeassistant.local'

export function defaultSettings(): AppSettings {
  return { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 100, countdownDuration: 10 }
}

export function defaultConfig(): Config {
  return {
    mqtt: { broker: DEFAULT_BROKER, port: 1883, username: null, password: null },
    triggers: { monitor_idle: true, idle_timeout: 300, monitor_screen_lock: true },
    actions: {
      allow_shutdown: true,
      allow_restart: true,
      allow_lock: true,
      allow_sleep: true,
      confirm_shutdown: true,
      confirm_restart: true,
    },
    homeassistant: { url: null, access_token: null },
  }
}

// Configuration as it may be written to the console: never the broker password or the access token.
export function redactConfig(config: Config): unknown {
  const { password: _password, ...mqtt } = config.mqtt ?? ({} as MqttConfig)
  const { access_token: _token, ...homeassistant } = config.homeassistant ?? ({} as HomeAssistantConfig)
  return { ...config, mqtt, homeassistant }
}
