// The page bridge: window.__BELVARRO__, put into every page's main world before the page's own
// scripts run. It talks to the native side over the Qt web channel (qwebchannel.js runs first).
// The native side sets window.__BELVARRO_INIT__ = { label, prepared } just before this script.
// A prepared page is a spare window's: it is told its label and address later ("belvarro-adopted"
// on window), without a reload.
(function () {
  'use strict'
  const init = window.__BELVARRO_INIT__ || {}
  try {
    delete window.__BELVARRO_INIT__
  } catch (_) {
    window.__BELVARRO_INIT__ = undefined
  }

  let label = String(init.label || '')
  let prepared = init.prepared === true
  const pending = new Map() // call id -> { resolve, reject }
  const handlers = new Map() // handler id -> { event, handler }
  const queue = [] // calls made before the channel is up
  let nextCallId = 1
  let nextHandlerId = 1
  let channelObject = null

  function decode(text) {
    if (text === undefined || text === null || text === '') return null
    try {
      return JSON.parse(text)
    } catch (_) {
      return text
    }
  }

  function onReply(id, ok, payload) {
    const call = pending.get(id)
    if (!call) return // a reply for a document that has since been replaced
    pending.delete(id)
    const value = decode(payload)
    if (ok) call.resolve(value)
    else call.reject(typeof value === 'string' ? value : JSON.stringify(value))
  }

  // Sent by the native side alone (handler -1): the spare now is the window `label` at `url`.
  function adopt(value) {
    if (!prepared || !value || typeof value.label !== 'string' || typeof value.url !== 'string') return
    label = value.label
    prepared = false
    try {
      history.replaceState(history.state, '', value.url)
    } catch (error) {
      console.error('The new address could not be shown:', error)
    }
    window.dispatchEvent(new Event('belvarro-adopted'))
  }

  function onEvent(event, payload, handlerId) {
    const value = decode(payload)
    if (handlerId < 0) {
      if (event === 'adopted') adopt(value)
      return
    }
    const deliver = (id, entry) => {
      if (entry.event !== event) return
      try {
        entry.handler({ event, id, payload: value })
      } catch (error) {
        console.error('Event handler failed:', error)
      }
    }
    if (handlerId > 0) {
      const entry = handlers.get(handlerId)
      if (entry) deliver(handlerId, entry)
      return
    }
    for (const [id, entry] of Array.from(handlers)) deliver(id, entry)
  }

  function send(call) {
    channelObject.invoke(call.id, call.key, call.args)
  }

  function connect(attempt) {
    const transport = typeof qt !== 'undefined' && qt && qt.webChannelTransport
    if (!transport || typeof QWebChannel === 'undefined') {
      // The transport appears with the document; wait for it without busy-looping.
      setTimeout(() => connect(attempt + 1), Math.min(50, 1 + attempt))
      return
    }
    new QWebChannel(transport, (channel) => {
      channelObject = channel.objects.belvarro
      channelObject.reply.connect(onReply)
      channelObject.event.connect(onEvent)
      for (const call of queue.splice(0)) send(call)
      if (prepared) channelObject.ready()
    })
  }

  function invoke(key, args) {
    return new Promise((resolve, reject) => {
      let text
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args)
      } catch (error) {
        reject('Arguments could not be encoded: ' + error)
        return
      }
      const id = String(nextCallId++)
      pending.set(id, { resolve, reject })
      const call = { id, key: String(key), args: text }
      if (channelObject) send(call)
      else queue.push(call)
    })
  }

  async function listen(event, handler) {
    const id = nextHandlerId++
    handlers.set(id, { event, handler })
    try {
      await invoke('plugin:event|listen', { event, handler: id })
    } catch (error) {
      handlers.delete(id)
      throw error
    }
    let done = false
    return () => {
      if (done) return
      done = true
      handlers.delete(id)
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {})
    }
  }

  // Every page of the program shares one renderer, and with it one image cache keyed by address:
  // a local image a toast was allowed would be handed from that cache to any page asking for the
  // same address, without a request for the native side to refuse. So each document asks under
  // an address of its own (the query is not part of the path the native side reads).
  const documentKey = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) =>
    b.toString(16).padStart(2, '0'),
  ).join('')

  function convertFileSrc(path, protocol) {
    const scheme = protocol || 'asset'
    const address = scheme + '://localhost/' + encodeURIComponent(String(path))
    return scheme === 'asset' ? address + '?d=' + documentKey : address
  }

  // Frameless windows are moved by their CSS drag region (app-region: drag), as a title bar
  // would be; a double click there maximises or restores the window.
  function appRegion(target) {
    for (let node = target; node && node.nodeType === 1; node = node.parentElement) {
      const style = getComputedStyle(node)
      const region =
        style.getPropertyValue('-webkit-app-region') || style.getPropertyValue('app-region')
      if (region === 'drag' || region === 'no-drag') return region
    }
    return ''
  }

  // The system move starts once the pressed pointer moves, so a double click still arrives.
  let pressed = null
  window.addEventListener(
    'mousedown',
    (event) => {
      pressed = null
      if (event.button !== 0 || appRegion(event.target) !== 'drag') return
      pressed = { x: event.screenX, y: event.screenY }
    },
    true,
  )
  window.addEventListener(
    'mousemove',
    (event) => {
      if (!pressed || !channelObject) return
      if (!(event.buttons & 1)) {
        pressed = null
        return
      }
      if (Math.abs(event.screenX - pressed.x) + Math.abs(event.screenY - pressed.y) < 3) return
      pressed = null
      channelObject.startDragging()
    },
    true,
  )
  window.addEventListener('mouseup', () => (pressed = null), true)
  window.addEventListener(
    'dblclick',
    (event) => {
      if (channelObject && event.button === 0 && appRegion(event.target) === 'drag')
        channelObject.toggleMaximize()
    },
    true,
  )

  const bridge = {
    invoke,
    listen,
    convertFileSrc,
    plugins: {},
  }
  Object.defineProperty(bridge, 'label', { get: () => label, enumerable: true })
  Object.defineProperty(bridge, 'prepared', { get: () => prepared, enumerable: true })
  Object.defineProperty(window, '__BELVARRO__', { value: bridge, enumerable: false })

  connect(0)
})()
