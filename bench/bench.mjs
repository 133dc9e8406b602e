// Belvarro side by side with a bare Qt WebEngine program on the same built pages, observed from
// outside only (X windows, processes, the broker, the program's output), so that it measures
// any version of the program. Started by bench/run.sh, which builds what it needs first.
//
//   node bench/bench.mjs [--runs N] [--idle-seconds S] [--presses K] [--out FILE]
//                        [--compare FILE] [--no-flood] [--broker-delay MS]
//   node bench/bench.mjs --show FILE [--compare FILE]    (prints a saved result, runs nothing)

import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { cpus, hostname, tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createConnection, createServer } from 'node:net'

import { treeCpu, treePss } from './proc.mjs'
import { connectOverCdp, reservePort, sleep } from '../tests/support/cdp.mjs'
import { startBroker, stopProcess } from '../tests/e2e/harness.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const exe = process.env.BELVARRO_EXE ?? join(root, 'build/src/belvarro')
const benchBin = join(root, 'build-bench')
const dist = join(root, 'ui/dist')
const screen = { width: 1280, height: 800 }

const options = parseArguments(process.argv.slice(2))
const deviceId = 'pc_' + hostname().toLowerCase().replaceAll(' ', '_')
const bareDevice = 'bench_bare'
const bareTopic = 'bench/bare/press'

// ---- small helpers -------------------------------------------------------------------------

function parseArguments(argv) {
  const o = { runs: 3, idleSeconds: 5, presses: 4, out: undefined, compare: undefined, show: undefined, flood: true,
    brokerDelay: 0 }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`)
      return argv[++i]
    }
    if (a === '--runs') o.runs = positive(a, value())
    else if (a === '--idle-seconds') o.idleSeconds = positive(a, value())
    else if (a === '--presses') o.presses = positive(a, value())
    else if (a === '--out') o.out = value()
    else if (a === '--compare') o.compare = value()
    else if (a === '--show') o.show = value()
    else if (a === '--no-flood') o.flood = false
    else if (a === '--broker-delay') o.brokerDelay = positive(a, value())
    else throw new Error(`unknown argument ${a}`)
  }
  return o
}

function positive(name, text) {
  const n = Number(text)
  if (!Number.isInteger(n) || n < 1) throw new Error(`${name} wants a whole number above 0, not '${text}'`)
  return n
}

async function waitUntil(probe, what, bound = 60000) {
  const end = Date.now() + bound
  for (;;) {
    const v = await probe()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(20)
  }
}

// A child whose output lines are kept with the time each arrived (this process's clock).
function start(command, args, { env = process.env, cwd } = {}) {
  const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] })
  const run = { child, started: Date.now(), lines: [], exited: false }
  child.once('exit', () => { run.exited = true })
  child.once('error', (e) => { run.error = e })
  for (const stream of [child.stdout, child.stderr]) {
    let buffer = ''
    stream.on('data', (chunk) => {
      const t = Date.now()
      buffer += chunk
      const parts = buffer.split('\n')
      buffer = parts.pop()
      for (const text of parts) run.lines.push({ t, text })
    })
  }
  return run
}

async function stop(run, grace = 5000) {
  if (!run || run.exited) return
  const exited = new Promise((r) => run.child.once('exit', r))
  run.child.kill('SIGTERM')
  const timer = setTimeout(() => run.child.kill('SIGKILL'), grace)
  await exited
  clearTimeout(timer)
}

// Idle CPU of the tree over `seconds`, in percent of one core.
async function idleCpu(pid, seconds) {
  const c0 = treeCpu(pid)
  const t0 = Date.now()
  await sleep(seconds * 1000)
  return ((treeCpu(pid) - c0) / ((Date.now() - t0) / 1000)) * 100
}

// ---- the world the runs share: an X screen, a tray host, a broker ------------------------------

async function startXvfb() {
  // -br: an unpainted window shows plain black, which the watcher reads as blank. -noreset: a
  // reset when the last client leaves would drop the tray host connecting beside a probe.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen.width}x${screen.height}x24`,
    '-nolisten', 'tcp', '-br', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] })
  const display = await new Promise((res, rej) => {
    let text = ''
    xvfb.once('error', rej)
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk
      if (text.includes('\n')) res(`:${text.trim()}`)
    })
  })
  return { child: xvfb, display }
}

// A loopback relay to the broker that holds what passes each way for `ms` (a broker across a slow
// network or a bridge): a request and its acknowledgement then take 2 × `ms` more. It also reads
// what passes as MQTT packets, to time each connection's CONNACK (as it leaves the broker) and its
// first "online" on a state topic (as it leaves the client): `roundTrips(topic)` gives, for the
// latest connection that announced `topic`, the time between the two in round trips of 2 × `ms`.
async function delayingRelay(brokerPort, ms) {
  const sockets = new Set()
  const connections = []
  const server = createServer((client) => {
    const broker = createConnection({ port: brokerPort, host: '127.0.0.1' })
    const seen = { connack: undefined, online: undefined, topic: undefined }
    connections.push(seen)
    const read = {
      broker: mqttPackets((type) => { if (type === 2) seen.connack ??= performance.now() }),
      client: mqttPackets((type, packet, body) => {
        if (type !== 3 || seen.online !== undefined) return
        const length = packet.readUInt16BE(body)
        const topic = packet.subarray(body + 2, body + 2 + length).toString()
        const qos = (packet[0] >> 1) & 3
        const payload = packet.subarray(body + 2 + length + (qos ? 2 : 0)).toString()
        if (topic.endsWith('/state') && payload === 'online') {
          seen.online = performance.now()
          seen.topic = topic
        }
      }),
    }
    for (const [from, to, side] of [[client, broker, 'client'], [broker, client, 'broker']]) {
      sockets.add(from)
      from.setNoDelay(true)
      from.on('data', (chunk) => { read[side](chunk); setTimeout(() => to.write(chunk), ms) })
      from.on('end', () => setTimeout(() => to.end(), ms))
      from.on('error', () => to.destroy())
      from.on('close', () => { sockets.delete(from); to.destroy() })
    }
  })
  await new Promise((res) => server.listen(0, '127.0.0.1', res))
  return {
    port: server.address().port,
    roundTrips(topic) {
      const c = connections.findLast((x) => x.topic === topic && x.connack !== undefined)
      return c ? (c.online - c.connack) / (2 * ms) : undefined
    },
    close: () => { server.close(); for (const s of sockets) s.destroy() },
  }
}

// Splits a byte stream into MQTT packets: `onPacket(type, packet, body)`, `body` being where the
// variable header begins.
function mqttPackets(onPacket) {
  let buffer = Buffer.alloc(0)
  return (chunk) => {
    buffer = Buffer.concat([buffer, chunk])
    for (;;) {
      let remaining = 0, multiplier = 1, i = 1
      for (;; i++) {
        if (i >= buffer.length || i > 4) return
        remaining += (buffer[i] & 127) * multiplier
        multiplier *= 128
        if ((buffer[i] & 128) === 0) break
      }
      const total = i + 1 + remaining
      if (buffer.length < total) return
      onPacket(buffer[0] >> 4, buffer.subarray(0, total), i + 1)
      buffer = buffer.subarray(total)
    }
  }
}

// A subscriber on `topics`, ready once its own marker message has come back.
async function subscribe(port, topics) {
  const marker = `bench/marker/${process.pid}/${Date.now()}`
  const sub = start('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), '-v', '-q', '1',
    ...topics.flatMap((t) => ['-t', t]), '-t', marker])
  await waitUntil(() => {
    execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-t', marker, '-m', 'x'])
    return sub.lines.some((l) => l.text.startsWith(marker))
  }, 'the subscriber')
  return sub
}

function clearRetained(port, topic) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-t', topic, '-r', '-n'])
}

// One publisher connection, one message per line written to it. Answers once the client reads its
// lines: a press written before that waits for the client's start-up and connect, and then for
// its line loop, which looks for the connection only every 100 ms; all of that would count
// against the first toast.
async function publisher(port, topic) {
  // Line-buffered, or its debug lines stay in its buffer while it reads the standard input.
  const pub = start('stdbuf', ['-oL', 'mosquitto_pub', '-h', '127.0.0.1', '-p', String(port), '-t', topic, '-q', '1', '-l', '-d'])
  await waitUntil(() => pub.exited ? Promise.reject(new Error('mosquitto_pub ended')) : pub.lines.some((l) => /received CONNACK \(0\)/.test(l.text)),
    'the publisher to connect')
  await sleep(250)
  return {
    press(payload) {
      const t = Date.now()
      pub.child.stdin.write(payload + '\n')
      return t
    },
    send: (lines) => pub.child.stdin.write(lines),
    close: async () => { pub.child.stdin.end(); await stop(pub) },
  }
}

// The X watcher on one process: the windows that became visible (mapped, painted) and hidden.
function watchWindows(display, pid) {
  const w = start(join(benchBin, 'xwatch'), [String(pid), '4'], { env: { ...process.env, DISPLAY: display } })
  w.visible = () => w.lines.map((l) => l.text.match(/^visible (\S+) (\d+)x(\d+) ([\d.]+) ?(.*)$/)).filter(Boolean)
    .map((m) => ({ id: m[1], width: +m[2], height: +m[3], t: +m[4], name: m[5] }))
  w.mapped = () => w.lines.map((l) => l.text.match(/^mapped (\S+) \d+x\d+ ([\d.]+)$/)).filter(Boolean)
    .map((m) => ({ id: m[1], t: +m[2] }))
  w.period = async () => {
    await stop(w)
    const m = w.lines.map((l) => l.text.match(/^stats polls=\d+ period_ms=([\d.]+)/)).find(Boolean)
    return m ? Number(m[1]) : undefined
  }
  return w
}

// Windows by title: the main window's is the product name (the splash's and the toasts' differ),
// the toasts' is "Notification"; a toast-sized window of another title counts as a toast too.
const isMain = (v) => v.name === 'Belvarro'
const isToast = (v) => !isMain(v) && (v.name === 'Notification' || v.height <= 200)

// A load generator: one busy loop per core, for the "loaded machine" start.
function loadGenerator() {
  return cpus().map(() => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }))
}
const stopLoad = (load) => load.forEach((c) => c.kill('SIGKILL'))

// ---- the program -------------------------------------------------------------------------------

class ProgramHome {
  constructor(port, tmp) {
    this.dir = mkdtempSync(join(tmp, 'program-'))
    this.home = join(this.dir, 'home')
    this.work = join(this.dir, 'work')
    this.bin = join(this.dir, 'bin')
    for (const d of [this.home, this.work, this.bin]) mkdirSync(d, { recursive: true })
    // No system action may reach this machine.
    for (const name of ['systemctl', 'loginctl']) {
      writeFileSync(join(this.bin, name), '#!/bin/sh\nexit 0\n', { mode: 0o755 })
    }
    writeFileSync(join(this.work, 'config.toml'), `[mqtt]\nbroker = "127.0.0.1"\nport = ${port}\n\n` +
      '[actions]\nallow_shutdown = false\nallow_restart = false\nallow_lock = false\nallow_sleep = false\n')
    const folder = join(this.home, '.config/belvarro-desk')
    mkdirSync(folder, { recursive: true })
    writeFileSync(join(folder, 'settings.toml'),
      'autoStart = false\nstartMinimized = false\nminimizeToTray = true\nmasterVolume = 100\ncountdownDuration = 10\n')
  }

  env(display, cdpPort) {
    const env = {
      ...process.env,
      PATH: `${this.bin}:${process.env.PATH}`,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local/share'),
      XDG_CACHE_HOME: join(this.home, '.cache'),
      DISPLAY: display,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      SDL_AUDIODRIVER: 'dummy',
    }
    if (cdpPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${cdpPort}`
    return env
  }

  remove() { rmSync(this.dir, { recursive: true, force: true }) }
}

// A log line without its date, time, target and level, numbers folded, so runs can be lined up;
// undefined for what is no log line (a pretty-printed payload, say).
function logKey(text) {
  const m = text.match(/^\[\d{4}-\d\d-\d\d\]\[[\d:.]+\]\[([^\]]*)\]\[([A-Z]+)\]\s?(.*)$/)
  if (!m) return undefined
  return `${m[1]}: ${m[3]}`.replace(/0x[0-9a-f]+/gi, '#').replace(/\d+/g, '#').slice(0, 100)
}

const tail = (run, n = 30) => run.lines.slice(-n).map((l) => l.text).join('\n')

// Hides the main window to the tray through the page bridge, over DevTools (minimizeToTray is on
// in the settings file), then lets go of DevTools again.
async function hideToTray(cdpPort, run) {
  const browser = await connectOverCdp(cdpPort, { child: run.child, output: () => run.lines.map((l) => l.text).join('\n') })
  try {
    const main = await waitUntil(async () => {
      for (const page of browser.contexts().flatMap((c) => c.pages())) {
        const label = await page.evaluate(() => window.__BELVARRO__?.label).catch(() => undefined)
        if (label === 'main') return page
      }
      return undefined
    }, 'the main page')
    await main.evaluate(() => window.__BELVARRO__.invoke('minimize_window'))
    await waitUntil(() => run.lines.some((l) => l.text.includes('Window hidden to tray')), 'the hide to the tray')
  } finally {
    await browser.close().catch(() => {})
  }
}

// Presses `count` buttons through `press` one after another, each time until a toast window
// becomes visible: the latencies in ms, and with `run` each press's log lines up to the toast
// (ms after the press; the toast's window as the lines "toast window mapped" and "toast visible").
async function pressLatencies(watch, press, count, run) {
  const out = [], timelines = []
  for (let i = 0; i < count; i++) {
    const seen = watch.visible().filter(isToast).length
    const t = press(`Press ${i}`)
    const v = await waitUntil(() => watch.visible().filter(isToast)[seen], 'a toast on screen', 30000)
    out.push(v.t - t)
    if (run) {
      timelines.push([...run.lines.filter((l) => l.t >= t && l.t <= v.t).map((l) => ({ key: logKey(l.text), ms: l.t - t }))
        .filter((e) => e.key), { key: 'toast visible', ms: v.t - t }])
      const mapped = watch.mapped().find((m) => m.id === v.id && m.t >= t)
      if (mapped) timelines.at(-1).push({ key: 'toast window mapped', ms: mapped.t - t })
    }
    // Room between presses, so each toast is one press's.
    await sleep(1200)
  }
  return { latencies: out, timelines }
}

async function programRun(world, { full, load }) {
  const home = new ProgramHome(world.linkPort, world.tmp)
  const cdpPort = full ? await reservePort() : undefined
  clearRetained(world.port, `${deviceId}/state`)
  const sub = await subscribe(world.port, [`${deviceId}/state`])
  const generator = load ? loadGenerator() : []
  const run = start(exe, [], { env: home.env(world.display, cdpPort), cwd: home.work })
  const watch = watchWindows(world.display, run.child.pid)
  const out = {}
  try {
    const main = await waitUntil(() => run.exited ? Promise.reject(new Error('the program ended')) : watch.visible().find(isMain),
      'the main window painted')
    out.painted_ms = main.t - run.started
    out.cpu_until_painted_s = treeCpu(run.child.pid)
    stopLoad(generator)
    if (!full) return out
    const online = await waitUntil(() => sub.lines.find((l) => l.text === `${deviceId}/state online`), 'online')
    out.online_ms = online.t - run.started
    if (world.relay) out.connack_to_online_rt = world.relay.roundTrips(`${deviceId}/state`)
    await sleep(2000)
    out.timeline = timeline(run, Math.max(main.t, online.t))
    out.idle_shown_pct = await idleCpu(run.child.pid, world.idleSeconds)
    out.pss_idle_mib = treePss(run.child.pid)
    await hideToTray(cdpPort, run)
    await sleep(2000)
    out.idle_hidden_pct = await idleCpu(run.child.pid, world.idleSeconds)
    const pub = await publisher(world.port, `${deviceId}/command/test_notify`)
    try {
      const pressed = await pressLatencies(watch, () => pub.press('trigger'), world.presses, run)
      out.toast_ms = pressed.latencies
      out.toast_timelines = pressed.timelines
    } finally {
      await pub.close()
    }
    return out
  } catch (error) {
    throw new Error(`${error.message}\n--- program output ---\n${tail(run)}\n--- windows ---\n${tail(watch)}`)
  } finally {
    stopLoad(generator)
    await stop(run)
    out.poll_ms = await watch.period()
    await stop(sub)
    home.remove()
  }
}

// Each start-up line's time after the start, up to `until` (with a second's grace).
function timeline(run, until) {
  return run.lines.filter((l) => l.t <= until + 1000).map((l) => ({ key: logKey(l.text), ms: l.t - run.started }))
    .filter((e) => e.key)
}

// ---- the baseline ------------------------------------------------------------------------------

async function bareRun(world, { full, load, toast = 'new' }) {
  const generator = load ? loadGenerator() : []
  const args = ['--dist', dist]
  if (full) args.push('--port', String(world.linkPort), '--topic', bareTopic, '--toast', toast)
  const env = { ...process.env, DISPLAY: world.display, QTWEBENGINE_DISABLE_SANDBOX: '1' }
  const run = start(join(benchBin, 'bare_webengine'), args, { env })
  const watch = watchWindows(world.display, run.child.pid)
  const out = {}
  try {
    const main = await waitUntil(() => run.exited ? Promise.reject(new Error('the baseline ended')) : watch.visible().find(isMain),
      'the bare main window painted')
    out.painted_ms = main.t - run.started
    out.cpu_until_painted_s = treeCpu(run.child.pid)
    stopLoad(generator)
    if (!full) return out
    await sleep(2000)
    if (toast === 'new') {
      out.idle_pct = await idleCpu(run.child.pid, world.idleSeconds)
      out.pss_idle_mib = treePss(run.child.pid)
    }
    const pub = await publisher(world.port, bareTopic)
    try {
      out.toast_ms = (await pressLatencies(watch, (title) => pub.press(title), world.presses)).latencies
    } finally {
      await pub.close()
    }
    return out
  } finally {
    stopLoad(generator)
    await stop(run)
    out.poll_ms = await watch.period()
  }
}

async function bareOnline(world) {
  clearRetained(world.port, `${bareDevice}/state`)
  const sub = await subscribe(world.port, [`${bareDevice}/state`])
  const run = start(join(benchBin, 'bare_online'), [String(world.linkPort), bareDevice, '--discovery', '10'])
  try {
    const online = await waitUntil(() => sub.lines.find((l) => l.text === `${bareDevice}/state online`), 'bare online')
    return { ms: online.t - run.started, rt: world.relay?.roundTrips(`${bareDevice}/state`) }
  } finally {
    await stop(run)
    await stop(sub)
  }
}

// ---- the link's press rate and the toast flood -------------------------------------------------

async function pressRate(world, presses = 1000) {
  const home = new ProgramHome(world.linkPort, world.tmp)
  clearRetained(world.port, `${deviceId}/state`)
  const sub = await subscribe(world.port, [`${deviceId}/state`])
  const run = start(exe, [], { env: home.env(world.display), cwd: home.work })
  try {
    await waitUntil(() => sub.lines.some((l) => l.text === `${deviceId}/state online`), 'online')
    const handled = () => run.lines.filter((l) => l.text.includes('Showing test notification'))
    const before = handled().length
    const pub = await publisher(world.port, `${deviceId}/command/test_notify`)
    const t0 = Date.now()
    pub.send('trigger\n'.repeat(presses))
    const last = await waitUntil(() => handled()[before + presses - 1], 'every press handled', 180000)
    await pub.close()
    return { presses, seconds: (last.t - t0) / 1000, per_second: presses / ((last.t - t0) / 1000) }
  } finally {
    await stop(run)
    await stop(sub)
    home.remove()
  }
}

function toastFlood() {
  const out = execFileSync(process.execPath, [join(root, 'bench/toast_flood.mjs'), '1000', '10'],
    { env: { ...process.env, BELVARRO_EXE: exe }, maxBuffer: 1 << 24 }).toString()
  return JSON.parse(out.slice(out.indexOf('{')))
}

// ---- figures -----------------------------------------------------------------------------------

function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b)
  if (!v.length) return undefined
  const mid = Math.floor(v.length / 2)
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2
}

function summary(values) {
  const v = values.filter((x) => Number.isFinite(x))
  return v.length ? { median: median(v), min: Math.min(...v), max: Math.max(...v), n: v.length } : undefined
}

// Start-up timeline: for each line (folded), the median time of its first appearance per run.
function mergedTimeline(runs) {
  const per = new Map()
  for (const run of runs) {
    const seen = new Set()
    for (const { key, ms } of run) {
      if (seen.has(key)) continue
      seen.add(key)
      if (!per.has(key)) per.set(key, [])
      per.get(key).push(ms)
    }
  }
  return [...per.entries()].map(([key, times]) => ({ line: key, ms: median(times), runs: times.length }))
    .filter((e) => e.runs * 2 > runs.length).sort((a, b) => a.ms - b.ms)
}

function figures(results) {
  const pick = (list, key) => list.flatMap((r) => r[key] ?? []).flat()
  const p = results.program, b = results.bare
  const row = (what, unit, program, bare) => ({ what, unit, program: summary(program), bare: bare && summary(bare) })
  return [
    row('start → main window painted, quiet', 's', pick(p.full, 'painted_ms').map((x) => x / 1000), pick(b.full, 'painted_ms').map((x) => x / 1000)),
    row('start → main window painted, loaded', 's', pick(p.loaded, 'painted_ms').map((x) => x / 1000), pick(b.loaded, 'painted_ms').map((x) => x / 1000)),
    row('CPU spent until painted, quiet', 's', pick(p.full, 'cpu_until_painted_s'), pick(b.full, 'cpu_until_painted_s')),
    row('press → toast visible (bare: new window)', 'ms', pick(p.full, 'toast_ms'), pick(b.full, 'toast_ms')),
    row('press → toast visible (bare: pre-made window)', 'ms', pick(p.full, 'toast_ms'), pick(b.premade, 'toast_ms')),
    row('start → retained "online" (bare client)', 'ms', pick(p.full, 'online_ms'), b.online.map((x) => x.ms ?? x)),
    ...(pick(p.full, 'connack_to_online_rt').length
      ? [row('relay: CONNACK → "online", round trips (bare client)', 'RT', pick(p.full, 'connack_to_online_rt'),
          b.online.map((x) => x.rt).filter((x) => x !== undefined))]
      : []),
    row('idle CPU, main window shown', '%', pick(p.full, 'idle_shown_pct'), pick(b.full, 'idle_pct')),
    row('idle CPU, hidden to the tray (bare: shown)', '%', pick(p.full, 'idle_hidden_pct'), pick(b.full, 'idle_pct')),
    row('own memory idle (anon + shmem PSS)', 'MiB', pick(p.full, 'pss_idle_mib'), pick(b.full, 'pss_idle_mib')),
  ]
}

const fmt = (x) => x === undefined ? '—' : Math.abs(x) >= 100 ? x.toFixed(0) : Math.abs(x) >= 10 ? x.toFixed(1) : x.toFixed(2)
const cell = (s) => s ? `${fmt(s.median)} (${fmt(s.min)}–${fmt(s.max)})` : '—'

function printTable(result, previous) {
  const lines = []
  const head = ['what', 'unit', 'Belvarro median (min–max)', 'bare median (min–max)', 'ratio']
  if (previous) head.push('ratio before', 'Belvarro before')
  const rows = result.figures.map((f) => {
    const ratio = f.program && f.bare ? f.program.median / f.bare.median : undefined
    const r = [f.what, f.unit, cell(f.program), cell(f.bare), ratio === undefined ? '—' : ratio.toFixed(2)]
    if (previous) {
      const old = previous.figures?.find((o) => o.what === f.what)
      const oldRatio = old?.program && old?.bare ? old.program.median / old.bare.median : undefined
      r.push(oldRatio === undefined ? '—' : oldRatio.toFixed(2),
        old?.program && f.program ? `${fmt(old.program.median)} → ${fmt(f.program.median)} (${change(old.program.median, f.program.median)})` : '—')
    }
    return r
  })
  const extra = [
    ['peak memory, 1000 presses in 10 s (resident, all processes)', 'MiB', result.flood ? `${result.flood.peak_rss_mib} (idle ${result.flood.idle_rss_mib})` : '—', '', ''],
    ['peak own memory, same flood (anon + shmem PSS)', 'MiB', result.flood?.peak_pss_mib !== undefined ? `${result.flood.peak_pss_mib} (idle ${result.flood.idle_pss_mib})` : '—', '', ''],
    ['the link\'s press rate (1000 presses)', '/s', result.press_rate ? fmt(result.press_rate.per_second) : '—', '', ''],
  ].map((r) => {
    if (!previous) return r
    const key = r[0]
    const before = key.startsWith('peak memory') ? previous.flood?.peak_rss_mib
      : key.startsWith('peak own') ? previous.flood?.peak_pss_mib : previous.press_rate?.per_second
    const now = key.startsWith('peak memory') ? result.flood?.peak_rss_mib
      : key.startsWith('peak own') ? result.flood?.peak_pss_mib : result.press_rate?.per_second
    return [...r, '', before !== undefined && now !== undefined ? `${fmt(before)} → ${fmt(now)} (${change(before, now)})` : '—']
  })
  const all = [head, ...rows, ...extra]
  const widths = head.map((_, i) => Math.max(...all.map((r) => String(r[i] ?? '').length)))
  const line = (r) => '| ' + r.map((c, i) => String(c ?? '').padEnd(widths[i])).join(' | ') + ' |'
  lines.push(line(head), '|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|')
  for (const r of [...rows, ...extra]) lines.push(line(r))
  return lines.join('\n')
}

function change(before, now) {
  if (!before) return now === before ? '±0 %' : 'new'
  const pct = ((now - before) / before) * 100
  return `${pct >= 0 ? '+' : ''}${pct.toFixed(0)} %`
}

// ---- the run -----------------------------------------------------------------------------------

function report(result, previous) {
  console.log(printTable(result, previous))
  console.log(`\n${result.options.runs} interleaved runs each (commit ${result.commit}, ${result.date}); "visible" and ` +
    `"painted" are polled from X every ${fmt(result.watch_period_ms)} ms (mean), the resolution of those figures.`)
  console.log('\nstart-up timeline of the program (median ms after the start, by this clock):')
  for (const e of result.timeline) console.log(`${String(Math.round(e.ms)).padStart(7)}  ${e.line}`)
  if (result.toast_timeline?.length) {
    console.log('\npress → toast timeline of the program (median ms after the press, by this clock):')
    for (const e of result.toast_timeline) console.log(`${String(Math.round(e.ms)).padStart(7)}  ${e.line}`)
  }
}

async function main() {
  const previous = options.compare ? JSON.parse(readFileSync(options.compare, 'utf8')) : undefined
  if (options.show) {
    report(JSON.parse(readFileSync(options.show, 'utf8')), previous)
    return
  }
  const tmp = mkdtempSync(join(tmpdir(), 'belvarro-bench-'))
  const xvfb = await startXvfb()
  const tray = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel', '--width', '100',
    '--height', '32', '--SetDockType', 'true'], { stdio: 'ignore', env: { ...process.env, DISPLAY: xvfb.display } })
  const broker = await startBroker(tmp)
  // The program and the bare clients reach the broker through the relay; the bench's own
  // subscribers and presses do not.
  const relay = options.brokerDelay ? await delayingRelay(broker.port, options.brokerDelay) : undefined
  const world = { tmp, display: xvfb.display, port: broker.port, linkPort: relay?.port ?? broker.port, relay,
    idleSeconds: options.idleSeconds, presses: options.presses }
  const results = { program: { full: [], loaded: [] }, bare: { full: [], premade: [], loaded: [], online: [] } }
  const say = (text) => process.stderr.write(text + '\n')
  try {
    for (let r = 0; r < options.runs; r++) {
      // Interleaved, and which goes first alternates, so slow drift of the machine hits both.
      const steps = [
        ['program', async () => results.program.full.push(await programRun(world, { full: true }))],
        ['bare', async () => results.bare.full.push(await bareRun(world, { full: true, toast: 'new' }))],
        ['bare pre-made toast', async () => results.bare.premade.push(await bareRun(world, { full: true, toast: 'premade' }))],
        ['program loaded', async () => results.program.loaded.push(await programRun(world, { full: false, load: true }))],
        ['bare loaded', async () => results.bare.loaded.push(await bareRun(world, { full: false, load: true }))],
        ['bare client online', async () => results.bare.online.push(await bareOnline(world))],
      ]
      const order = r % 2 ? [1, 0, 2, 4, 3, 5] : [0, 1, 2, 3, 4, 5]
      for (const i of order) {
        say(`round ${r + 1}/${options.runs}: ${steps[i][0]}`)
        await steps[i][1]()
      }
    }
    say('the link\'s press rate')
    const rate = await pressRate(world)
    let flood
    if (options.flood) {
      say('toast flood (bench/toast_flood.mjs)')
      flood = toastFlood()
    }
    const commit = execFileSync('git', ['-C', root, 'rev-parse', '--short', 'HEAD']).toString().trim()
    const dirty = execFileSync('git', ['-C', root, 'status', '--porcelain', '--untracked-files=no']).toString().trim() !== ''
    const polls = [...results.program.full, ...results.bare.full].map((r) => r.poll_ms)
    const result = {
      date: new Date().toISOString(),
      commit: commit + (dirty ? '+' : ''),
      machine: { cores: cpus().length, load_before: readFileSync('/proc/loadavg', 'utf8').trim() },
      options,
      watch_period_ms: median(polls),
      figures: figures({ program: results.program, bare: results.bare }),
      timeline: mergedTimeline(results.program.full.map((r) => r.timeline ?? [])),
      toast_timeline: mergedTimeline(results.program.full.flatMap((r) => r.toast_timelines ?? [])),
      press_rate: rate,
      flood,
      raw: results,
    }
    const out = options.out ?? join(root, 'bench/results', `${result.date.slice(0, 10)}-${commit}.json`)
    mkdirSync(dirname(out), { recursive: true })
    writeFileSync(out, JSON.stringify(result, null, 2) + '\n')

    report(result, previous)
    console.log(`\nresults: ${out}`)
  } finally {
    relay?.close()
    await stopProcess(broker.process)
    tray.kill('SIGTERM')
    xvfb.child.kill('SIGTERM')
    rmSync(tmp, { recursive: true, force: true })
  }
}

await main()
