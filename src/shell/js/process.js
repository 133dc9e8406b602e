// The process plug-in's page helpers.
;(function () {
  'use strict'
  const bridge = window.__BELVARRO__
  if (!bridge) return
  bridge.plugins.process = Object.freeze({
    restart: () => bridge.invoke('plugin:process|restart', {}),
    exit: (code) => bridge.invoke('plugin:process|exit', { code: code || 0 }),
  })
})()
