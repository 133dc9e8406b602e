// A long run of the real program under Xvfb with a real mosquitto broker, to show whether anything
// grows: Home Assistant presses of every kind at a steady rate (a profile's notification, the test
// notification, and system actions, each countdown cancelled from its own page), page commands
// from the main page over DevTools, and every few minutes a disruption of the link: the broker
// killed and started again, or stopped (SIGSTOP) for longer than the keep-alive, which the program
// sees as a network gone silent. It prints, at the start, every few minutes and at the end, the
// program's own memory (anonymous + shared-memory PSS over its processes), its open descriptors
// and threads, the toast windows open, the log file's size and how many presses were shown, and
// ends with the slope of own memory per hour (least squares over all samples).
//
// No system action may reach this machine: the program's PATH begins with recording stand-ins
// for systemctl and loginctl (checked before it starts), no countdown is ever confirmed, and a
// record from a stand-in ends the run with a failure.
//
//   node bench/soak.mjs [--minutes M] [--press-every S] [--command-every S] [--disrupt-every M]
//                       [--cut-seconds S] [--down-seconds S] [--report-every M] [--sample-every S]
//                       [--out FILE]

import { execFile, execFileSync } from 'node:child_process'
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { cpus, hostname } from 'node:os'
import { dirname, join } from 'node:path'

import { Home, Program, clickButton, invoke, root, sleep, startBroker, stopBroker, waitUntil } from '../tests/e2e/harness.mjs'
import { processPss, processTree } from './proc.mjs'

const options = parseArguments(process.argv.slice(2))
const deviceId = 'pc_' + hostname().toLowerCase().replaceAll(' ', '_')
const profileTitle = 'Door opened'
const actions = ['shutdown', 'restart', 'lock', 'sleep']
// Long enough that no countdown runs out on a loaded machine before the soak cancels it.
const countdownSeconds = 600
const say = (text) => process.stdout.write(text + '\n')

function parseArguments(argv) {
  const o = { minutes: 30, pressEvery: 2, commandEvery: 1, disruptEvery: 3, cutSeconds: 90, downSeconds: 5,
    reportEvery: undefined, sampleEvery: 10, out: undefined }
  const numbers = { '--minutes': 'minutes', '--press-every': 'pressEvery', '--command-every': 'commandEvery',
    '--disrupt-every': 'disruptEvery', '--cut-seconds': 'cutSeconds', '--down-seconds': 'downSeconds',
    '--report-every': 'reportEvery', '--sample-every': 'sampleEvery' }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (i + 1 >= argv.length || !(a in numbers || a === '--out')) throw new Error(`unknown argument or missing value: ${a}`)
    const text = argv[++i]
    if (a === '--out') { o.out = text; continue }
    const n = Number(text)
    if (!Number.isFinite(n) || n <= 0) throw new Error(`${a} wants a number above 0, not '${text}'`)
    o[numbers[a]] = n
  }
  // Six reports in a short run, one every five minutes in a long one.
  o.reportEvery ??= Math.min(5, o.minutes / 6)
  return o
}

// ---- what the program writes: counted as its output arrives -------------------------------------

const patterns = {
  profileShown: new RegExp(`Creating individual toast window '[^']+': ${profileTitle} - `),
  testShown: /Creating individual toast window '[^']+': Test Notification - /,
  toastDropped: /Too many toasts waiting, dropped the oldest/,
  countdownOpened: /Opening countdown window for action: /,
  countdownClosed: /Window DESTROYED: countdown/,
  cancelled: /Cancelling action: /,
  executed: /Executing \w+ command/,
  ready: /Device ready! PC /,
  keepAliveLost: /The broker stopped answering keep-alive pings/,
}
const counts = Object.fromEntries(Object.keys(patterns).map((k) => [k, 0]))
let scanned = 0

function scan(program) {
  const end = program.output.lastIndexOf('\n') + 1
  if (end <= scanned) return counts
  for (const line of program.output.slice(scanned, end).split('\n')) {
    for (const [key, pattern] of Object.entries(patterns)) if (pattern.test(line)) counts[key]++
  }
  scanned = end
  return counts
}

// ---- measurements -----------------------------------------------------------------------------

function descriptors(pid) {
  try {
    return readdirSync(`/proc/${pid}/fd`).length
  } catch {
    return 0  // gone meanwhile
  }
}

function threads(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1])
  } catch {
    return 0
  }
}

const sum = (list, f) => list.reduce((s, x) => s + f(x), 0)

// What a process of the tree is: the program itself, one of the web engine's zygotes, a renderer
// (forked from a zygote, whose command line it keeps) or another helper.
const commandLine = (pid) => { try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8') } catch { return '' } }
function processKind(pid, main) {
  if (pid === main) return 'main'
  if (commandLine(pid).includes('--type=renderer')) return 'renderer'
  if (!commandLine(pid).includes('--type=zygote')) return 'other'
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
    return commandLine(parent).includes('--type=zygote') ? 'renderer' : 'zygote'
  } catch {
    return 'other'
  }
}

// The main page's JavaScript heap in MiB (Chromium's performance.memory), undefined without an answer.
async function pageHeap(page) {
  try {
    return await page.evaluate(() => performance.memory.usedJSHeapSize / 1048576)
  } catch {
    return undefined
  }
}

async function sample(program, home, stats, t0) {
  const pid = program.process.pid
  const heap = await pageHeap(program.main)
  const tree = processTree(pid)
  const own = { main: 0, renderer: 0, zygote: 0, other: 0 }
  for (const p of tree) own[processKind(p, pid)] += processPss(p)
  const pages = program.pages().filter((p) => !p.isClosed())
  scan(program)
  let logBytes = 0
  try {
    logBytes = statSync(home.logFile).size
  } catch {
    // not written yet
  }
  return {
    minutes: (Date.now() - t0) / 60000,
    own_mib: own.main + own.renderer + own.zygote + own.other,
    own_by_process_mib: own,
    main_page_heap_mib: heap,
    fds: sum(tree, descriptors),
    fds_main: descriptors(pid),
    threads: sum(tree, threads),
    threads_main: threads(pid),
    processes: tree.length,
    toast_windows: pages.filter((p) => new URL(p.url()).pathname === '/toast').length,
    web_pages: pages.length,
    log_bytes: logBytes,
    log_lines: stats.logLines,
    sent: stats.sent.profile + stats.sent.test + stats.sent.action,
    shown: counts.profileShown + counts.testShown + counts.countdownOpened,
    load: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
  }
}

// Least-squares slope of `y` over hours.
function slopePerHour(samples, y) {
  const n = samples.length
  if (n < 2) return undefined
  const xs = samples.map((s) => s.minutes / 60), ys = samples.map(y)
  const mx = xs.reduce((a, b) => a + b) / n, my = ys.reduce((a, b) => a + b) / n
  let num = 0, den = 0
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my)
    den += (xs[i] - mx) ** 2
  }
  return den ? num / den : undefined
}

// The same slope with the web views open at each sample accounted for (least squares of
// y = a + b·hours + c·pages): an open toast's view weighs as much as minutes of a slow leak, and
// how many are open at a sample is chance.
function slopeGivenPages(samples, y) {
  const rows = samples.map((s) => [1, s.minutes / 60, s.web_pages])
  const ys = samples.map(y)
  // Normal equations (XᵀX) β = Xᵀy, solved by Gaussian elimination.
  const m = [0, 1, 2].map((i) => [0, 1, 2].map((j) => sum(rows, (r) => r[i] * r[j])).concat(sum(rows.map((r, k) => r[i] * ys[k]), (v) => v)))
  for (let c = 0; c < 3; c++) {
    const p = m.slice(c).reduce((best, r, k) => Math.abs(r[c]) > Math.abs(m[best][c]) ? c + k : best, c);
    [m[c], m[p]] = [m[p], m[c]]
    if (Math.abs(m[c][c]) < 1e-12) return undefined  // the same pages throughout: no separate effect
    for (let r = 0; r < 3; r++) {
      if (r === c) continue
      const f = m[r][c] / m[c][c]
      for (let k = c; k < 4; k++) m[r][k] -= f * m[c][k]
    }
  }
  return { perHour: m[1][3] / m[1][1], perPage: m[2][3] / m[2][2] }
}

const columns = [
  ['min', 5, (s) => s.minutes.toFixed(1)],
  ['own MiB', 8, (s) => s.own_mib.toFixed(1)],
  ['main/rend/zyg', 13, (s) => [s.own_by_process_mib.main, s.own_by_process_mib.renderer, s.own_by_process_mib.zygote]
    .map((x) => x.toFixed(0)).join('/')],
  ['page heap', 9, (s) => s.main_page_heap_mib?.toFixed(1) ?? '—'],
  ['fds (main)', 11, (s) => `${s.fds} (${s.fds_main})`],
  ['threads (main)', 14, (s) => `${s.threads} (${s.threads_main})`],
  ['procs', 5, (s) => String(s.processes)],
  ['toasts', 6, (s) => String(s.toast_windows)],
  ['pages', 5, (s) => String(s.web_pages)],
  ['log KiB', 7, (s) => (s.log_bytes / 1024).toFixed(0)],
  ['log lines', 9, (s) => String(s.log_lines ?? '—')],
  ['shown/sent', 10, (s) => `${s.shown}/${s.sent}`],
  ['load', 14, (s) => s.load],
]
const row = (cells) => cells.map((c, i) => String(c).padStart(columns[i][1])).join('  ')
const report = (s) => say(row(columns.map(([, , f]) => f(s))))

// ---- the world: home, broker, program ------------------------------------------------------------

const home = new Home()
const sound = join(home.tmp, 'chime.wav')
execFileSync('sox', ['-n', '-r', '44100', '-c', '2', sound, 'synth', '0.3', 'sine', '660'])
writeFileSync(join(home.work, 'notifications.toml'),
  `[profiles.alarm]\nname = "alarm"\ntitle = "${profileTitle}"\nmessage = "Someone is at the door"\n` +
  `sound_path = "${sound}"\nenabled = true\nvolume = 0.5\nmuted = false\n`)
mkdirSync(home.programFolder, { recursive: true })
writeFileSync(join(home.programFolder, 'settings.toml'),
  `autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\ncountdownDuration = ${countdownSeconds}\n`)

let broker = await startBroker(home.tmp)
const port = broker.port
// Every action is allowed, so that each press opens its countdown; the countdown is always cancelled.
writeFileSync(join(home.work, 'config.toml'), `[mqtt]\nbroker = "127.0.0.1"\nport = ${port}\n\n` +
  '[actions]\nallow_shutdown = true\nallow_restart = true\nallow_lock = true\nallow_sleep = true\n')

const stats = {
  sent: { profile: 0, test: 0, action: 0 },
  skipped: { link_down: 0, countdown_open: 0 },
  publishFailed: 0,
  countdownFailures: [],
  commands: { answered: 0, refused: 0, failed: 0 },
  errorTexts: new Map(),
  logLines: undefined,
  disruptions: [],
}
let linkReady = false
let countdownBusy = false
let pendingAction = Promise.resolve()
let finished = false
let fault

const program = await Program.start(home, { env: { SDL_AUDIODRIVER: 'dummy' } })
program.exited.then(({ code, signal }) => { if (!finished) fault ??= `the program ended (${code ?? signal})` })
// Interrupted, the run ends as it would have and stops what it started.
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { fault ??= `interrupted (${signal})` })

function publish(topic, payload) {
  return new Promise((res) => {
    execFile('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-q', '1', '-t', topic, '-m', payload],
      { timeout: 10000 }, (error) => res(!error))
  })
}

// Waits for `probe`, giving up early once the run has failed.
const waitFor = (probe, what, bound) => waitUntil(probe, what, bound, { hopeless: () => fault })

// A system action through Home Assistant: its countdown opens, and its Cancel button is clicked.
async function pressAction(action) {
  countdownBusy = true
  try {
    const closed = scan(program).countdownClosed
    if (!(await publish(`${deviceId}/command/${action}`, action))) {
      stats.publishFailed++
      return
    }
    stats.sent.action++
    const countdown = await program.pageByLabel('countdown')
    await clickButton(countdown, 'Cancel')
    await waitFor(() => scan(program).countdownClosed > closed, `the ${action} countdown to close`, 60000)
    await waitFor(() => countdown.isClosed(), 'the countdown page to close', 30000)
  } catch (error) {
    stats.countdownFailures.push(`${action}: ${error.message}`)
  } finally {
    countdownBusy = false
  }
}

async function pressLoop(t0) {
  const kinds = ['profile', 'test', 'action']
  for (let i = 0; !finished; i++) {
    await sleep(Math.max(0, t0 + (i + 1) * options.pressEvery * 1000 - Date.now()))
    if (finished) break
    const kind = kinds[i % kinds.length]
    if (!linkReady) {
      stats.skipped.link_down++
      continue
    }
    if (kind === 'action') {
      if (countdownBusy) stats.skipped.countdown_open++
      else pendingAction = pressAction(actions[Math.floor(i / kinds.length) % actions.length])
      continue
    }
    const ok = kind === 'profile'
      ? await publish(`${deviceId}/command/notify_alarm`, 'trigger')
      : await publish(`${deviceId}/command/test_notify`, 'trigger')
    if (ok) stats.sent[kind]++
    else stats.publishFailed++
  }
}

// What the main page asks for in use; errors the machine explains (no accent file, no update
// server) count as refused, a call that does not come back as failed.
const pageCommands = [
  ['get_connection_status', {}],
  ['get_logs', {}],
  ['send_trigger', { trigger: 'user_active' }],
  ['get_config', {}],
  ['get_app_settings', {}],
  ['get_notification_profiles', {}],
  ['send_trigger', { trigger: 'user_idle' }],
  ['create_notification_profile', { profile: { name: 'soak', title: 'Soak', message: 'Made and removed again',
    sound_path: null, image_path: null, enabled: true, volume: 0.5, muted: true } }],
  ['get_notification_profiles', {}],
  ['delete_notification_profile', { name: 'soak' }],
  ['send_trigger', { trigger: 'screen_locked' }],
  ['save_window_state', { x: 40, y: 40, width: 1000, height: 700 }],
  ['get_system_accent_color', {}],
  ['send_trigger', { trigger: 'screen_unlocked' }],
  ['check_for_updates', {}],
  ['get_logs', {}],
]

async function commandLoop(t0) {
  for (let i = 0; !finished; i++) {
    await sleep(Math.max(0, t0 + (i + 1) * options.commandEvery * 1000 - Date.now()))
    if (finished) break
    const [key, args] = pageCommands[i % pageCommands.length]
    let timer
    const reply = await Promise.race([
      invoke(program.main, key, args).catch((e) => ({ thrown: e.message })),
      new Promise((res) => { timer = setTimeout(() => res({ thrown: 'no answer in 60 s' }), 60000) }),
    ])
    clearTimeout(timer)
    if (reply.thrown) stats.commands.failed++
    else if ('error' in reply) stats.commands.refused++
    else stats.commands.answered++
    const text = reply.thrown ?? reply.error
    if (text !== undefined) {
      const k = `${key}: ${String(text).slice(0, 120)}`
      stats.errorTexts.set(k, (stats.errorTexts.get(k) ?? 0) + 1)
    }
    if (key === 'get_logs' && Array.isArray(reply.value)) stats.logLines = reply.value.length
  }
}

// Once the link has announced the device again after `readyBefore` announcements.
async function waitForLink(readyBefore, lossesBefore, kind) {
  const back = Date.now()
  if (kind === 'cut') {
    // A cut the program did not notice leaves its connection as it was.
    await sleep(2000)
    if (scan(program).keepAliveLost === lossesBefore && counts.ready === readyBefore) return { noticed: false, back_s: 0 }
  }
  await waitFor(() => scan(program).ready > readyBefore, 'the device announced again', 300000)
  return { noticed: true, back_s: (Date.now() - back) / 1000 }
}

async function disruptionLoop(t0, endAt) {
  for (let i = 0; ; i++) {
    const at = t0 + (i + 1) * options.disruptEvery * 60000
    const kind = i % 2 ? 'cut' : 'kill'
    // Only what can be over before the end (the link back within half a minute, as a rule).
    const lasts = (kind === 'cut' ? options.cutSeconds : options.downSeconds) * 1000 + 30000
    if (at + lasts > endAt) return
    while (!finished && Date.now() < at) await sleep(Math.min(1000, at - Date.now()))
    if (finished) return
    const readyBefore = scan(program).ready
    const lossesBefore = counts.keepAliveLost
    linkReady = false
    const started = Date.now()
    if (kind === 'kill') {
      broker.process.kill('SIGKILL')
      await new Promise((res) => broker.process.exitCode !== null || broker.process.signalCode !== null
        ? res() : broker.process.once('exit', res))
      await sleep(options.downSeconds * 1000)
      broker = await startBroker(home.tmp, port)
    } else {
      broker.process.kill('SIGSTOP')
      await sleep(options.cutSeconds * 1000)
      broker.process.kill('SIGCONT')
    }
    const link = await waitForLink(readyBefore, lossesBefore, kind)
    const d = { at_min: (started - t0) / 60000, kind, seconds: (Date.now() - started) / 1000, ...link }
    stats.disruptions.push(d)
    say(`  ${kind === 'kill' ? 'broker killed, started again after ' + options.downSeconds + ' s'
      : 'broker stopped for ' + options.cutSeconds + ' s'} at ${d.at_min.toFixed(1)} min: ` +
      (link.noticed ? `device announced again ${link.back_s.toFixed(1)} s after the broker was back` : 'the program did not notice'))
    linkReady = true
  }
}

// ---- the run ----------------------------------------------------------------------------------

const samples = []
let exitCode = 0
try {
  await waitFor(() => scan(program).ready > 0, 'the device announced', 120000)
  linkReady = true
  const commit = execFileSync('git', ['-C', root, 'rev-parse', '--short', 'HEAD']).toString().trim()
  say(`soak of ${commit}: ${options.minutes} min on ${cpus().length} cores; a press every ${options.pressEvery} s ` +
    `(profile, test, system action in turn), a page command every ${options.commandEvery} s, ` +
    `a disruption every ${options.disruptEvery} min (broker killed for ${options.downSeconds} s, then stopped for ` +
    `${options.cutSeconds} s, in turn)`)
  say(row(columns.map(([name]) => name)))
  const t0 = Date.now()
  const endAt = t0 + options.minutes * 60000
  samples.push(await sample(program, home, stats, t0))
  report(samples[0])
  const loops = [pressLoop(t0), commandLoop(t0), disruptionLoop(t0, endAt)]
  let nextReport = t0 + options.reportEvery * 60000
  while (Date.now() < endAt && !fault) {
    await sleep(Math.max(0, Math.min(endAt, t0 + samples.length * options.sampleEvery * 1000) - Date.now()))
    if (fault) break
    const s = await sample(program, home, stats, t0)
    samples.push(s)
    if (Date.now() >= nextReport || Date.now() >= endAt) {
      report(s)
      nextReport += options.reportEvery * 60000
    }
    if (home.actionsRun()) fault = `a system action ran: ${home.actionsRun().trim()}`
  }
  finished = true
  await Promise.allSettled([...loops, pendingAction])
  if (fault) throw new Error(fault)

  const first = samples[0], last = samples.at(-1)
  const late = samples.filter((s) => s.minutes >= last.minutes / 2)
  const fmt = (x, digits = 1) => x === undefined ? '—' : x.toFixed(digits)
  say('')
  say(`own memory: ${fmt(first.own_mib)} MiB at the start, ${fmt(last.own_mib)} MiB at the end; ` +
    `slope ${fmt(slopePerHour(samples, (s) => s.own_mib))} MiB/h over all ${samples.length} samples, ` +
    `${fmt(slopePerHour(late, (s) => s.own_mib))} MiB/h over the second half`)
  for (const kind of ['main', 'renderer', 'zygote', 'other']) {
    say(`  ${kind}: ${fmt(first.own_by_process_mib[kind])} → ${fmt(last.own_by_process_mib[kind])} MiB, slope ` +
      `${fmt(slopePerHour(samples, (s) => s.own_by_process_mib[kind]))} MiB/h (second half ` +
      `${fmt(slopePerHour(late, (s) => s.own_by_process_mib[kind]))})`)
  }
  const heaps = samples.filter((s) => s.main_page_heap_mib !== undefined)
  say(`  main page's JavaScript heap: ${fmt(heaps[0]?.main_page_heap_mib)} → ${fmt(heaps.at(-1)?.main_page_heap_mib)} MiB, ` +
    `slope ${fmt(slopePerHour(heaps, (s) => s.main_page_heap_mib))} MiB/h`)
  const given = slopeGivenPages(samples, (s) => s.own_mib)
  if (given) say(`  with the web pages open at each sample accounted for: ${fmt(given.perHour)} MiB/h ` +
    `(${fmt(given.perPage)} MiB per open page)`)
  say(`descriptors: ${first.fds} → ${last.fds} (slope ${fmt(slopePerHour(samples, (s) => s.fds))}/h); ` +
    `threads: ${first.threads} → ${last.threads} (slope ${fmt(slopePerHour(samples, (s) => s.threads))}/h); ` +
    `log file ${fmt(last.log_bytes / 1024, 0)} KiB; in-memory log lines ${first.log_lines ?? 0} → ${last.log_lines ?? '—'}`)
  say(`presses sent: ${stats.sent.profile} profile, ${stats.sent.test} test, ${stats.sent.action} system action; ` +
    `shown: ${counts.profileShown} profile toasts, ${counts.testShown} test toasts ` +
    `(${counts.toastDropped} toasts dropped from a full queue), ${counts.countdownOpened} countdowns, ` +
    `${counts.cancelled} cancelled, ${counts.executed} actions executed`)
  say(`presses not sent: ${stats.skipped.link_down} while the link was down, ${stats.skipped.countdown_open} while a ` +
    `countdown was still open, ${stats.publishFailed} failed to publish; countdown failures: ${stats.countdownFailures.length}`)
  for (const f of stats.countdownFailures.slice(0, 5)) say(`  ${f}`)
  say(`page commands: ${stats.commands.answered} answered, ${stats.commands.refused} refused, ${stats.commands.failed} failed`)
  for (const [text, n] of stats.errorTexts) say(`  ${n}× ${text}`)
  say(`disruptions: ${stats.disruptions.length} (${stats.disruptions.filter((d) => d.kind === 'kill').length} broker kills, ` +
    `${stats.disruptions.filter((d) => d.kind === 'cut').length} silent cuts, ` +
    `${stats.disruptions.filter((d) => d.kind === 'cut' && d.noticed).length} of them noticed by keep-alive)`)
  say(`load average at the end: ${readFileSync('/proc/loadavg', 'utf8').trim()}`)
  if (home.actionsRun()) throw new Error(`a system action ran: ${home.actionsRun().trim()}`)

  const result = {
    date: new Date().toISOString(), commit, machine: { cores: cpus().length }, options,
    slope_mib_per_hour: slopePerHour(samples, (s) => s.own_mib),
    slope_second_half_mib_per_hour: slopePerHour(late, (s) => s.own_mib),
    slope_given_pages: slopeGivenPages(samples, (s) => s.own_mib),
    counts, stats: { ...stats, errorTexts: Object.fromEntries(stats.errorTexts) }, samples,
  }
  const out = options.out ?? join(root, 'bench/results', `soak-${result.date.slice(0, 10)}-${commit}.json`)
  mkdirSync(dirname(out), { recursive: true })
  writeFileSync(out, JSON.stringify(result, null, 2) + '\n')
  say(`results: ${out}`)
} catch (error) {
  exitCode = 1
  say(`soak failed: ${error.message}`)
  say(`--- the program's last output ---\n${program.output.split('\n').slice(-40).join('\n')}`)
} finally {
  finished = true
  await program.stop()
  await stopBroker(broker.process)
  home.remove()
}
process.exit(exitCode)
