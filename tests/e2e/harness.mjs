// Starting the real program for end-to-end tests: its own Xvfb screen (optionally a window
// manager and a tray host), its own home, data and working folders, recording stand-ins for the
// system-action programs, and a DevTools endpoint on a loopback port held for it; and a mosquitto
// broker for the tests that need one.

import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { checkVisibilityPolyfill, connectOverCdp, reservePort, root, sleep, waitUntil } from '../support/cdp.mjs'

export { reservePort, root, sleep, waitUntil }
export const exe = process.env.BELVARRO_EXE ?? join(root, 'build/src/belvarro')

// A mosquitto broker for anonymous clients on a loopback port held for it (reservePort), or on
// `port` to start one again where it was, its configuration in `dir`. It counts as started once it
// logs that it runs, which it does when its listener is open: something accepting on the port may
// be another process. At a first start, a port another process listens on (one that chose it
// without holding it) is given up for another.
export async function startBroker(dir, port) {
  for (let attempt = 1; ; attempt++) {
    const at = port ?? await reservePort()
    const conf = join(dir, 'mosquitto.conf')
    writeFileSync(conf, `listener ${at} 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n` +
      'log_dest stderr\nlog_type error\nlog_type information\n')
    const child = spawn('mosquitto', ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] })
    let log = ''
    let ended
    child.stderr.on('data', (chunk) => { log += chunk })
    child.once('close', (code, signal) => { ended = code ?? signal })
    try {
      await waitUntil(() => / running\n/.test(log), `mosquitto running on port ${at}`, 30000, {
        hopeless: () => ended !== undefined && `it ended (${ended}): ${log.trim()}`,
      })
      return { process: child, port: at }
    } catch (error) {
      await stopProcess(child)
      if (port === undefined && attempt < 5 && log.includes('Address already in use')) continue
      throw error
    }
  }
}

// Ends a child and waits for its exit: SIGTERM, then SIGKILL for one still running `grace` ms
// later (an idle broker may notice SIGTERM late).
export async function stopProcess(child, grace = 1000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise((res) => child.once('exit', res))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), grace)
  await exited
  clearTimeout(timer)
}

export const stopBroker = (broker) => stopProcess(broker)

// The window managers of Debian's desktops, started as an X11 session starts them: openbox;
// XFCE's xfwm4 (it reads its settings through xfconf, over the session bus); GNOME's mutter as an
// X11 window and compositing manager; metacity; KDE's kwin_x11. Each gets its own home and the
// private session bus of the screen.
export const windowManagers = {
  openbox: ['openbox', '--sm-disable'],
  xfwm4: ['xfwm4', '--replace', '--sm-client-disable'],
  mutter: ['mutter', '--x11', '--replace', '--sm-disable'],
  metacity: ['metacity', '--replace', '--sm-disable'],
  kwin_x11: ['kwin_x11', '--replace'],
}
// Which of them composite as started here: openbox alone does not.
export const compositingManagers = { openbox: false, xfwm4: true, mutter: true, metacity: true, kwin_x11: true }

// Whether a compositing manager owns _NET_WM_CM_S0 on the screen of `xenv`. No X command-line
// tool reads a selection's owner; libX11 is asked through Python's ctypes.
const ownerScript = `
import ctypes
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
if not d: raise SystemExit('cannot open the display')
print(x.XGetSelectionOwner(d, x.XInternAtom(d, b'_NET_WM_CM_S0', 0)))
`
export const compositorRuns = (xenv) =>
  execFileSync('python3', ['-c', ownerScript], { env: xenv, timeout: 10000 }).toString().trim() !== '0'

// The panel of the desktop checks: tint2 along the bottom edge, 30 pixels high, above the windows,
// reserving its height (a strut) and showing a task list and a tray. A panel given as
// { height, monitor } has that height and stands on that monitor alone (tint2 counts them from 1,
// left to right), its strut covering that monitor's stretch of the bottom edge.
export const panelHeight = 30
const tint2Config = ({ height = panelHeight, monitor = 'all' } = {}) => `panel_items = TS
panel_size = 100% ${height}
panel_margin = 0 0
panel_padding = 0 0 0
panel_position = bottom center horizontal
panel_layer = top
panel_monitor = ${monitor}
strut_policy = follow_size
panel_dock = 0
wm_menu = 0
autohide = 0
rounded = 0
border_width = 0
background_color = #1f6f4a 100
panel_background_id = 1
taskbar_mode = single_desktop
task_text = 1
task_icon = 0
task_maximum_size = 200 ${height}
systray_padding = 2 2 2
systray_icon_size = 24
`

// A session bus of one screen's own (xfwm4 asks xfconf for its settings over it), its address
// once it listens.
export function startSessionBus() {
  return new Promise((res, rej) => {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'] })
    bus.once('error', rej)
    bus.once('exit', (code) => rej(new Error(`dbus-daemon ended (${code}) before it listened`)))
    let text = ''
    bus.stdout.on('data', (chunk) => {
      text += chunk
      if (text.includes('\n')) res({ process: bus, address: text.trim() })
    })
  })
}

// An X server of its own, once it takes connections (it then writes its display number).
// -noreset: by default the server resets when its last client leaves, and drops a client whose
// connection it has accepted but not yet set up; a probe leaving as a window manager or the
// program connects would leave that one without a display.
export function startXvfb(width = 1280, height = 800, extraArgs = [], bound = 30000) {
  return new Promise((res, rej) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset', ...extraArgs], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    })
    let text = '', output = '', settled = false
    const fail = (why) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      xvfb.kill('SIGKILL')
      rej(new Error(`${why}: ${output.slice(-2000)}`))
    }
    const timer = setTimeout(() => fail(`gave up after ${bound / 1000} s waiting for Xvfb to write its display number`), bound)
    xvfb.once('error', (error) => fail(`Xvfb did not start (${error.message})`))
    xvfb.once('exit', (code, signal) => fail(`Xvfb ended (${code ?? signal}) before it wrote its display number`))
    xvfb.stderr.on('data', (chunk) => { if (!settled) output += chunk })
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk
      if (settled || !text.includes('\n')) return
      settled = true
      clearTimeout(timer)
      res({ process: xvfb, display: `:${text.trim()}` })
    })
  })
}

// Splits the screen of `xenv` into RandR monitors, each { name, x, y, width, height, primary },
// as `xrandr --setmonitor` does on a desktop. The first one takes the screen's output, whose own
// monitor would otherwise cover the whole screen beside them. The X server must keep what its
// clients set when the last of them leaves (Xvfb's -noreset).
export async function setMonitors(xenv, monitors) {
  const xrandr = (...args) => execFileSync('xrandr', args, { env: xenv, stdio: ['ignore', 'pipe', 'pipe'] }).toString()
  monitors.forEach((m, i) => {
    // Sizes in millimetres too; 96 dots per inch.
    const mm = (px) => Math.round(px * 25.4 / 96)
    xrandr('--setmonitor', `${m.primary ? '*' : ''}${m.name}`, `${m.width}/${mm(m.width)}x${m.height}/${mm(m.height)}+${m.x}+${m.y}`,
      i === 0 ? 'screen' : 'none')
  })
  await waitUntil(() => {
    const listed = xrandr('--listmonitors')
    return listed.startsWith(`Monitors: ${monitors.length}\n`) && monitors.every((m) => listed.includes(` ${m.primary ? '*' : ''}${m.name} `))
  }, `the monitors ${monitors.map((m) => m.name).join(', ')}`)
}

export async function labelOf(page) {
  try {
    return await page.evaluate(() => window.__BELVARRO__?.label)
  } catch {
    return undefined
  }
}

// A call through the page bridge: { value } or { error } (the rejection text).
export const invoke = (page, key, args = {}) =>
  page.evaluate(
    ([k, a]) => window.__BELVARRO__.invoke(k, a).then((value) => ({ value }), (error) => ({ error: String(error) })),
    [key, args],
  )

// A real mouse click in the middle of the button of `page` whose text is `text`, once it is laid out.
export async function clickButton(page, text) {
  const box = await waitUntil(
    () =>
      page.evaluate((t) => {
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t)
        if (!button) return undefined
        const r = button.getBoundingClientRect()
        return r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : undefined
      }, text),
    `the ${text} button`,
  )
  // The click may close the window before its reply comes back; callers check what followed.
  await page.mouse.click(box.x, box.y).catch(() => {})
}

// One test home: folders and stand-ins, kept across several runs of the program (a restart).
export class Home {
  constructor() {
    this.tmp = mkdtempSync(join(tmpdir(), 'belvarro-e2e-app-'))
    this.home = join(this.tmp, 'home')
    this.work = join(this.tmp, 'work')
    this.bin = join(this.tmp, 'bin')
    this.record = join(this.tmp, 'actions.txt')
    for (const d of [this.home, this.work, this.bin]) mkdirSync(d, { recursive: true })
    for (const name of ['systemctl', 'loginctl']) {
      const file = join(this.bin, name)
      writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> '${this.record}'\n`)
      chmodSync(file, 0o755)
    }
    this.PATH = `${this.bin}:${process.env.PATH}`
    // No system action may reach this machine: the stand-ins must be what the program finds.
    for (const name of ['systemctl', 'loginctl']) {
      const found = execFileSync('sh', ['-c', `command -v ${name}`], { env: { PATH: this.PATH } }).toString().trim()
      assert.equal(found, join(this.bin, name), `${name} on the program's PATH is not the stand-in`)
    }
    // Nothing listens on the broker port, and every system action is switched off.
    this.writeConfig('')
  }

  get configHome() { return join(this.home, '.config') }
  get dataHome() { return join(this.home, '.local/share') }
  get programFolder() { return join(this.configHome, 'belvarro-desk') }
  get logFile() { return join(this.dataHome, 'gg.quorvel.belvarro/logs/Belvarro.log') }

  writeConfig(extra = '', mqttExtra = '') {
    writeFileSync(join(this.work, 'config.toml'),
      '[mqtt]\nbroker = "127.0.0.1"\nport = 9\n' + mqttExtra + '\n' +
      '[actions]\nallow_shutdown = false\nallow_restart = false\nallow_lock = false\nallow_sleep = false\n' + extra)
  }

  actionsRun() {
    return existsSync(this.record) ? readFileSync(this.record, 'utf8') : ''
  }

  remove() {
    rmSync(this.tmp, { recursive: true, force: true })
  }
}

// How long one X client call (xprop, xdotool, xwininfo) may take before it counts as failed.
const xBound = 10000

// How a child ended (its exit code or signal), or false while it runs.
const ended = (child) =>
  child.exitCode !== null ? `exit code ${child.exitCode}` : child.signalCode !== null ? `signal ${child.signalCode}` : false

// One run of the program.
export class Program {
  // `screen` is the size of its Xvfb screen; `env` is added to the program's environment.
  // `program` is the executable to start (the build's by default). `display` is an X display
  // someone else serves (a compositor's XWayland), null for none at all; by default the program
  // gets an Xvfb screen of its own.
  // `windowManager` is true (openbox) or a name of `windowManagers`; `panel` adds the tint2 panel
  // (true, or { height, monitor } as tint2Config takes it); `monitors` splits the Xvfb screen into
  // RandR monitors (setMonitors); `beforeProgram(xenv)` runs once the desktop is up, before the
  // program starts.
  static async start(home, { windowManager = false, panel = false, trayHost = false, env: extraEnv = {},
    waitForMain = true, screen = { width: 1280, height: 800 }, program = exe, display, beforeProgram, monitors } = {}) {
    const p = new Program(home)
    p.program = program
    try {
      await p.#start({ windowManager, panel, trayHost, extraEnv, waitForMain, screen, display, beforeProgram, monitors })
    } catch (error) {
      // The caller gets no handle to stop: what was started would keep the test file running.
      await p.stop()
      throw error
    }
    return p
  }

  output = ''
  children = []

  constructor(home) {
    this.home = home
  }

  async #start({ windowManager, panel, trayHost, extraEnv, waitForMain, screen, display, beforeProgram, monitors }) {
    if (display === undefined) {
      const xvfb = await startXvfb(screen.width, screen.height)
      this.children.push(xvfb.process)
      this.display = xvfb.display
    } else {
      this.display = display ?? undefined
    }
    this.xenv = { ...process.env, DISPLAY: this.display }
    if (monitors) await setMonitors(this.xenv, monitors)
    if (windowManager || panel) await this.#startDesktop(windowManager === true ? 'openbox' : windowManager, panel, screen)
    if (trayHost) {
      const tray = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel',
        '--width', '100', '--height', '32', '--SetDockType', 'true'], { stdio: 'ignore', env: this.xenv })
      this.children.push(tray)
      await waitUntil(() => this.windowIds('--class', 'trayer').length > 0, `the tray host on ${this.display}`, 30000,
        { hopeless: () => ended(tray) && `trayer ended (${ended(tray)})` })
    }

    await beforeProgram?.(this.xenv)

    this.cdpPort = await reservePort()
    const env = {
      ...process.env,
      PATH: this.home.PATH,
      HOME: this.home.home,
      XDG_CONFIG_HOME: this.home.configHome,
      XDG_DATA_HOME: this.home.dataHome,
      XDG_CACHE_HOME: join(this.home.home, '.cache'),
      DISPLAY: this.display,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.cdpPort}`,
      ...extraEnv,
    }
    if (this.display === undefined) delete env.DISPLAY
    this.process = spawn(this.program ?? exe, [], { cwd: this.home.work, stdio: ['ignore', 'pipe', 'pipe'], env })
    this.children.unshift(this.process)
    this.stderr = ''
    this.process.stdout.on('data', (chunk) => { this.output += chunk })
    this.process.stderr.on('data', (chunk) => { this.output += chunk; this.stderr += chunk })
    this.exited = new Promise((res) => this.process.once('exit', (code, signal) => res({ code, signal })))
    if (!waitForMain) return
    await this.attach()
  }

  // The window manager `name` (none when false) and the panel, each in the home and on the
  // session bus of this screen's desktop, as a session starts them.
  async #startDesktop(name, panel, screen) {
    const desk = join(this.home.tmp, 'desktop')
    const runtime = join(desk, 'runtime')
    mkdirSync(runtime, { recursive: true, mode: 0o700 })
    const bus = await startSessionBus()
    this.children.push(bus.process)
    this.deskEnv = {
      ...this.xenv,
      HOME: desk,
      XDG_CONFIG_HOME: join(desk, '.config'),
      XDG_DATA_HOME: join(desk, '.local/share'),
      XDG_CACHE_HOME: join(desk, '.cache'),
      XDG_RUNTIME_DIR: runtime,
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      // No accessibility bus: nothing here reads it, and it would outlive the session.
      NO_AT_BRIDGE: '1',
      GTK_A11Y: 'none',
      QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '0',
      QT_ACCESSIBILITY: '0',
    }
    const seen = (what) => execFileSync('xprop', ['-root', what], { env: this.xenv, timeout: xBound, stdio: ['ignore', 'pipe', 'ignore'] }).toString()
    if (name) {
      const [command, ...args] = windowManagers[name] ?? assert.fail(`no window manager ${name}`)
      const wm = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], env: this.deskEnv })
      this.wmOutput = ''
      wm.stderr.on('data', (chunk) => { this.wmOutput += chunk })
      this.children.push(wm)
      // A window manager announces itself on the root window once it manages the screen.
      await waitUntil(() => /window id # 0x/.test(seen('_NET_SUPPORTING_WM_CHECK')), `the window manager ${name} on ${this.display}`, 30000, {
        hopeless: () => ended(wm) && `${name} ended (${ended(wm)}): ${this.wmOutput.slice(-2000)}`,
      })
      // A compositing manager can announce itself before its compositor runs (kwin_x11 under
      // load). A panel started before then makes its window again once it does (tint2 takes the
      // compositor's visual), and the program would pick its splash's form for a screen without one.
      if (compositingManagers[name]) {
        await waitUntil(() => compositorRuns(this.xenv), `the compositor of ${name} on ${this.display}`, 30000, {
          hopeless: () => ended(wm) && `${name} ended (${ended(wm)}): ${this.wmOutput.slice(-2000)}`,
        })
      }
      this.windowManager = name
    }
    if (panel) {
      const config = join(desk, 'tint2rc')
      writeFileSync(config, tint2Config(panel === true ? {} : panel))
      const tint2 = spawn('tint2', ['-c', config], { stdio: 'ignore', env: this.deskEnv })
      this.children.push(tint2)
      this.panelId = await waitUntil(() => this.windowIds('--onlyvisible', '--class', '^tint2$')[0],
        `the panel on ${this.display}`, 30000, { hopeless: () => ended(tint2) && `tint2 ended (${ended(tint2)})` })
      // Under a window manager the work area leaves the panel's strut out.
      if (name) {
        const work = `0, 0, ${screen.width}, ${screen.height - (panel.height ?? panelHeight)}`
        await waitUntil(() => seen('_NET_WORKAREA').includes(`= ${work}`), `the work area ${work} under ${name}`)
      }
    }
  }

  // Connects to the program's pages and waits for its main window to be shown (what start does
  // unless told `waitForMain: false`).
  async attach() {
    this.browser = await connectOverCdp(this.cdpPort, { child: this.process, output: () => this.output })
    this.main = await this.pageByLabel('main')
    await waitUntil(() => this.has('Main window shown and focused after loading'), 'the main window')
  }

  has(text) {
    return this.output.includes(text)
  }

  pages() {
    return this.browser.contexts().flatMap((c) => c.pages())
  }

  async pageByLabel(label) {
    const page = await waitUntil(async () => {
      for (const page of this.pages()) {
        if (!page.isClosed() && (await labelOf(page)) === label) return page
      }
      return undefined
    }, `a window labelled ${label}`)
    await page.evaluate(checkVisibilityPolyfill)
    return page
  }

  // The program's visible top-level windows, once at least one is mapped.
  mappedWindowIds() {
    return waitUntil(() => {
      const ids = this.windowIds('--onlyvisible', '--pid', String(this.process.pid))
      return ids.length > 0 && ids
    }, "the program's window on screen")
  }

  // The main window's X id once it is on screen (found by its title, so that a splash still
  // closing is never taken for it; the tray icon of a tray host bears the same title, at icon size).
  async mainWindowId() {
    return (await waitUntil(() => {
      const ids = this.windowIds('--all', '--onlyvisible', '--pid', String(this.process.pid), '--name', '^Belvarro$')
        .filter((id) => Number(this.xdotool('getwindowgeometry', id).match(/Geometry: (\d+)x/)?.[1]) > 64)
      return ids.length === 1 && ids
    }, "the program's main window on screen"))[0]
  }

  windowIds(...search) {
    try {
      return execFileSync('xdotool', ['search', ...search], { env: this.xenv, timeout: xBound, stdio: ['ignore', 'pipe', 'ignore'] })
        .toString().trim().split('\n').filter(Boolean)
    } catch {
      return []  // xdotool fails when nothing matches
    }
  }

  // The absolute X geometry of the first window of the program's class at or below the line of
  // `parent` in the window tree (the tray icon sits inside the tray host's panel).
  windowGeometryBelow(parent) {
    const lines = execFileSync('xwininfo', ['-root', '-tree'], { env: this.xenv, timeout: xBound }).toString().split('\n')
    const start = lines.findIndex((l) => l.includes(parent))
    if (start < 0) return undefined
    for (const line of lines.slice(start)) {
      const m = line.match(/\("belvarro" "Belvarro"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)/)
      if (m) return { width: +m[1], height: +m[2], x: +m[3], y: +m[4] }
    }
    return undefined
  }

  // The absolute X geometry of the window `id` (an error when it has gone).
  windowGeometry(id) {
    const info = execFileSync('xwininfo', ['-id', id], { env: this.xenv, stdio: ['ignore', 'pipe', 'ignore'] }).toString()
    const n = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1])
    return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') }
  }

  // Geometry of each visible top-level window of the program.
  visibleWindows() {
    return this.windowIds('--onlyvisible', '--classname', '^belvarro$').map((id) => {
      const out = this.xdotool('getwindowgeometry', id)
      const m = out.match(/Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+)/)
      return { id, x: +m[1], y: +m[2], width: +m[3], height: +m[4] }
    })
  }

  xdotool(...args) {
    return execFileSync('xdotool', args, { env: this.xenv, timeout: xBound }).toString()
  }

  async stop() {
    await this.browser?.close().catch(() => {})
    // The program first, its X server last.
    const [program, ...x] = this.children
    for (const child of [program, ...x.reverse()]) await stopProcess(child, 5000)
  }
}
