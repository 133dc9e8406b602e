// The logging plug-in's page helpers (levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error).
;(function () {
  'use strict'
  const bridge = window.__BELVARRO__
  if (!bridge) return
  const write = (level) => (message) =>
    bridge.invoke('plugin:log|log', { level, message: String(message) })
  bridge.plugins.log = Object.freeze({
    trace: write(1),
    debug: write(2),
    info: write(3),
    warn: write(4),
    error: write(5),
  })
})()
