// A stand-in for the shell's page bridge, used by the unit tests and injected into real browser
// pages by the browser tests. It must stay self-contained: the browser tests serialise
// `installMockBridge` with Function.prototype.toString and run it before any page script.
//
// Every call is recorded in order ({ key, args, at }); event subscriptions are recorded as
// "plugin:event|listen" / "plugin:event|unlisten" calls with { event }. Replies are scripted per
// key: { value }, { error }, either with { delay } in ms, or { hang: true } for a call that never
// answers. A list of replies is used one after the other; the last one stays in force.

export function installMockBridge(target, options) {
  const opts = options || {}
  const calls = []
  const handlers = new Map()
  const script = new Map()
  const started = Date.now()
  let listenId = 0

  function reply(key, ...replies) {
    script.set(key, replies)
  }
  for (const key of Object.keys(opts.replies || {})) {
    const r = opts.replies[key]
    reply(key, ...(Array.isArray(r) ? r : [r]))
  }

  function nextReply(key) {
    const queue = script.get(key)
    if (!queue || queue.length === 0) return { value: null }
    return queue.length > 1 ? queue.shift() : queue[0]
  }

  function settle(r, args) {
    if (r.hang) return new Promise(() => {})
    const answer = () => {
      if (typeof r.call === 'function') return Promise.resolve().then(() => r.call(args))
      return 'error' in r ? Promise.reject(r.error) : Promise.resolve(clone(r.value))
    }
    if (r.delay) return new Promise((resolve) => setTimeout(resolve, r.delay)).then(answer)
    return Promise.resolve().then(answer)
  }

  function clone(value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value))
  }

  function record(key, args) {
    calls.push({ key, args: clone(args || {}), at: Date.now() - started })
  }

  let label = opts.label || 'main'
  let prepared = opts.prepared === true
  const bridge = {
    get label() {
      return label
    },
    get prepared() {
      return prepared
    },
    invoke(key, args) {
      record(key, args)
      return settle(nextReply(key), args)
    },
    listen(event, handler) {
      record('plugin:event|listen', { event })
      const id = ++listenId
      if (!handlers.has(event)) handlers.set(event, new Map())
      handlers.get(event).set(id, handler)
      return settle(nextReply('plugin:event|listen'), { event }).then(() => () => {
        record('plugin:event|unlisten', { event })
        handlers.get(event).delete(id)
      })
    },
    convertFileSrc(path, protocol) {
      return (protocol || 'asset') + '://localhost/' + encodeURIComponent(path)
    },
  }

  const control = {
    calls,
    reply,
    keys() {
      return calls.map((c) => c.key)
    },
    callsOf(key) {
      return calls.filter((c) => c.key === key)
    },
    emit(event, payload) {
      const set = handlers.get(event)
      if (!set) return 0
      for (const handler of [...set.values()]) handler({ event, payload: clone(payload) })
      return set.size
    },
    listenerCount(event) {
      const set = handlers.get(event)
      return set ? set.size : 0
    },
    clear() {
      calls.length = 0
    },
    // What the shell does when it hands a spare window its label and address.
    adopt(newLabel, url) {
      if (!prepared) return
      label = newLabel
      prepared = false
      target.history.replaceState(target.history.state, '', url)
      target.dispatchEvent(new target.Event('belvarro-adopted'))
    },
  }

  target.__BELVARRO__ = bridge
  target.__BELVARRO_MOCK__ = control
  return control
}
