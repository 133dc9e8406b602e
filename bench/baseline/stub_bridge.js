// Stands in for the native page bridge in the bare baseline: the start-up reads answer with the
// values of a fresh install, everything else resolves to null. Events never come.
window.__BELVARRO__ = (() => {
  const answers = {
    get_config: {
      homeassistant: { url: null, access_token: null },
      mqtt: { broker: '127.0.0.1', port: 1883, username: null, password: null },
      triggers: { monitor_idle: false, idle_timeout: 300, monitor_screen_lock: false },
      actions: { allow_shutdown: false, allow_restart: false, allow_lock: false, allow_sleep: false,
        confirm_shutdown: true, confirm_restart: true },
    },
    get_connection_status: { connected: true, message: 'Connected' },
    get_app_settings: { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 100,
      countdownDuration: 10 },
    get_notification_profiles: [],
    get_logs: [],
    get_system_accent_color: '#0078d4',
    check_for_updates: null,
  }
  return {
    invoke: (key) => Promise.resolve(key in answers ? structuredClone(answers[key]) : null),
    listen: () => Promise.resolve(() => {}),
    convertFileSrc: (path) => path,
    label: '@LABEL@',
  }
})()
