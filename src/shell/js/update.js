// The self-update plug-in's page helpers.
;(function () {
  'use strict'
  const bridge = window.__BELVARRO__
  if (!bridge) return
  bridge.plugins.updater = Object.freeze({
    check: () => bridge.invoke('plugin:updater|check', {}),
  })
})()
