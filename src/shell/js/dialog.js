// The file-dialog plug-in's page helpers.
;(function () {
  'use strict'
  const bridge = window.__BELVARRO__
  if (!bridge) return
  bridge.plugins.dialog = Object.freeze({
    open: (options) => bridge.invoke('plugin:dialog|open', { options: options || {} }),
  })
})()
