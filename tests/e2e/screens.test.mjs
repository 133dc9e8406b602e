// The program's windows on the screens users have, under Xvfb with openbox and a tint2 panel: two
// RandR monitors whose primary one is on the right (the panel on it alone), and one screen scaled
// by 1.5. Places are desktop positions, physical pixels from the top-left corner of the primary
// monitor, wherever the X screen has its own (0, 0); a physical place or size stays what it is
// through a save and a restore at any scale. Windows are read as the X server has them (xwininfo);
// screenshots of each screen go to build/test-results/screenshots/e2e-screens-*.png.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Home, Program, clickButton, compositorRuns, invoke, root, waitUntil } from './harness.mjs'

const card = { width: 360, height: 280 }  // the splash's opaque card, device-independent pixels

// The program's mapped windows whose title matches `title`, their ids and geometries from the top
// down; the tray icon (in the panel's tray, titled like the main window) is not one of them.
function windowsTitled(program, title) {
  return program.windowIds('--all', '--onlyvisible', '--pid', String(program.process.pid), '--name', title)
    .map((id) => ({ id, ...program.windowGeometry(id) })).filter((w) => w.width > 64)
    .sort((a, b) => a.y - b.y || a.x - b.x)
}
const withoutIds = (windows) => windows.map(({ id, ...geometry }) => geometry)

// Waits until the windows titled `title` are exactly `expected` (a list of geometries).
async function waitForWindows(program, title, expected, what) {
  let seen
  try {
    await waitUntil(() => {
      seen = withoutIds(windowsTitled(program, title))
      return JSON.stringify(seen) === JSON.stringify(expected)
    }, `${what} at ${JSON.stringify(expected)}`, 10000)
  } catch (error) {
    throw new Error(`${error.message}; seen ${JSON.stringify(seen)}`)
  }
}

function screenshot(program, name) {
  const dir = join(root, 'build/test-results/screenshots')
  mkdirSync(dir, { recursive: true })
  // (import complains of windows that go while it reads the screen.)
  execFileSync('import', ['-window', 'root', join(dir, `e2e-screens-${name}.png`)], { env: program.xenv, stdio: 'ignore' })
}

const stateFile = (home) => join(home.programFolder, 'window_state.json')
const savedState = (home) => (existsSync(stateFile(home)) ? JSON.parse(readFileSync(stateFile(home), 'utf8')) : undefined)

// The program's output reaches the test through a pipe, after the windows it tells of may have moved.
const waitForLine = (program, line) => waitUntil(() => program.has(line), `the log line: ${line}`)

// Waits until window_state.json holds `expected`.
async function waitForSaved(home, expected) {
  try {
    await waitUntil(() => JSON.stringify(savedState(home)) === JSON.stringify(expected),
      `window_state.json with ${JSON.stringify(expected)}`, 10000)
  } catch (error) {
    throw new Error(`${error.message}; it holds ${JSON.stringify(savedState(home))}`)
  }
}

// Starts xcompmgr on the program's screen and waits until it composites (owns the compositing
// selection).
async function startCompositor(program) {
  const compositor = spawn('xcompmgr', [], { env: program.xenv, stdio: 'ignore' })
  program.children.push(compositor)
  await waitUntil(() => compositorRuns(program.xenv), 'xcompmgr to composite')
}

// The splash of the debug command: opened, checked against `expected`, closed again by the call
// the main page makes once it has loaded.
async function checkSplash(program, expected, what) {
  assert.deepEqual(await invoke(program.main, 'show_splash_window'), { value: null })
  await waitForWindows(program, '^Loading\\.\\.\\.$', [expected], what)
  // For the screenshot: the page drawn.
  const page = await waitUntil(() => program.pages().find((p) => !p.isClosed() && p.url().endsWith('/assets/splash.html')),
    'the splash page')
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))).catch(() => {})
  screenshot(program, what.replaceAll(' ', '-'))
  assert.deepEqual(await invoke(program.main, 'show_window'), { value: null })
  await waitUntil(() => windowsTitled(program, '^Loading\\.\\.\\.$').length === 0, 'the splash to close')
}

async function checkCountdown(program, expected, what) {
  assert.deepEqual(await invoke(program.main, 'show_countdown_window', { action: 'lock', duration: 30 }), { value: null })
  const countdown = await program.pageByLabel('countdown')
  await waitForWindows(program, '^Action Countdown$', [expected], what)
  screenshot(program, what.replaceAll(' ', '-'))
  await clickButton(countdown, 'Cancel')
  await waitUntil(() => countdown.isClosed(), 'the cancelled countdown to close')
}

async function showToasts(program, count) {
  for (let n = 0; n < count; n += 1) {
    assert.deepEqual(await invoke(program.main, 'show_toast', { title: `Toast ${n}`, message: 'placed', imagePath: null }),
      { value: null })
  }
}

// The main window moved and sized by the window system (as a user's drag would), then saved by the
// page, must come back exactly there after each of two restarts, and the file stays as it was.
// `session` holds the running program, which this replaces.
async function checkRestoredTwice(session, { native, saved }) {
  const { home, desktop } = session
  const [main] = windowsTitled(session.program, '^Belvarro$')
  session.program.xdotool('windowsize', main.id, String(native.width), String(native.height))
  session.program.xdotool('windowmove', main.id, String(native.x), String(native.y))
  await waitForWindows(session.program, '^Belvarro$', [native], 'the moved main window')
  await waitForSaved(home, saved)
  for (const run of [1, 2]) {
    await session.program.stop()
    session.program = undefined
    session.program = await Program.start(home, desktop)
    const { program } = session
    assert.ok(program.has(`Applied saved window position: ${saved.width}x${saved.height} at (${saved.x}, ${saved.y})`),
      `restart ${run}: ${program.output.match(/.*Applied saved window position.*/)?.[0]}`)
    await waitForWindows(program, '^Belvarro$', [native], `the main window after restart ${run}`)
    const bounds = { ...(await invoke(program.main, 'plugin:window|outer_position')).value,
      ...(await invoke(program.main, 'plugin:window|inner_size')).value }
    assert.deepEqual(bounds, saved, `restart ${run}: the bounds the page reads`)
    assert.deepEqual(savedState(home), saved, `restart ${run}: window_state.json`)
  }
}

// One home and the program in it on `desktop` (Program.start's options) for the tests of a
// describe block; they read and replace `session.program`.
function programOn(desktop) {
  const session = { desktop }
  before(async () => {
    session.home = new Home()
    session.program = await Program.start(session.home, desktop)
  })
  after(async () => {
    await session.program?.stop()
    session.home?.remove()
  })
  return session
}

describe('two monitors, the primary one on the right of the other', () => {
  const left = { name: 'L', x: 0, y: 0, width: 1920, height: 1080 }
  const right = { name: 'R', x: 1920, y: 0, width: 1920, height: 1080, primary: true }
  const taskbar = 40
  // tint2 counts the monitors from the left: the panel stands on the primary one alone.
  const desktop = { screen: { width: 3840, height: 1080 }, monitors: [left, right], windowManager: 'openbox',
    panel: { height: taskbar, monitor: 2 } }
  const session = programOn(desktop)

  it('tells the pages each monitor from the primary one\'s top-left corner, and its taskbar', async () => {
    const { program } = session
    const primary = (await invoke(program.main, 'plugin:window|primary_monitor')).value
    assert.deepEqual(primary, { name: 'R', position: { x: 0, y: 0 }, scaleFactor: 1, size: { width: 1920, height: 1080 },
      workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 - taskbar } } })
    const all = (await invoke(program.main, 'plugin:window|available_monitors')).value
    assert.deepEqual(all.find((m) => m.name === 'L'), { name: 'L', position: { x: -1920, y: 0 }, scaleFactor: 1,
      size: { width: 1920, height: 1080 }, workArea: { position: { x: -1920, y: 0 }, size: { width: 1920, height: 1080 } } })
  })

  it('places the main window first at (100, 100) of the primary monitor', async () => {
    const { program } = session
    assert.ok(program.has('Applied saved window position: 900x700 at (100, 100)'))
    await waitForWindows(program, '^Belvarro$', [{ x: right.x + 100, y: 100, width: 900, height: 700 }], 'the main window')
    assert.deepEqual((await invoke(program.main, 'plugin:window|outer_position')).value, { x: 100, y: 100 })
  })

  it('stacks toasts at the bottom right of the primary monitor, above its taskbar', async () => {
    const { program } = session
    await showToasts(program, 2)
    const x = right.x + right.width - 400 - 20
    await waitForWindows(program, '^Notification$', [
      { x, y: 1080 - taskbar - 10 - 112 - 100, width: 400, height: 100 },
      { x, y: 1080 - taskbar - 10 - 100, width: 400, height: 100 },
    ], 'the two toasts')
    screenshot(program, 'two-monitors-toasts')
    await waitForLine(program, "Positioning toast 'toast_0' at (1500, 930) on monitor 1920x1080 (scale: 1, taskbar: 40px, stack index: 0)")
    assert.ok(program.has('Taskbar height detected: 40px physical, 40px logical (scale: 1)'))
    // A click closes the lowest; the other moves down into its slot, on the primary monitor still.
    const lowest = await program.pageByLabel('toast_0')
    await lowest.mouse.click(50, 50).catch(() => {})
    await waitForWindows(program, '^Notification$', [{ x, y: 1080 - taskbar - 10 - 100, width: 400, height: 100 }],
      'the toast left after the restack')
    await waitUntil(() => windowsTitled(program, '^Notification$').length === 0, 'the toast to close by itself')
  })

  it('opens the countdown full screen on the primary monitor', async () => {
    const { program } = session
    await checkCountdown(program, { x: right.x, y: 0, width: 1920, height: 1080 }, 'two monitors countdown')
  })

  it('shows the splash in the middle of the primary monitor, and over all of it once a compositor runs', async () => {
    const { program } = session
    await checkSplash(program, { x: right.x + (1920 - card.width) / 2, y: (1080 - card.height) / 2, ...card },
      'two monitors splash card')
    await startCompositor(program)
    await checkSplash(program, { x: right.x, y: 0, width: 1920, height: 1080 }, 'two monitors splash')
    assert.ok(program.has('Splash covers the primary monitor, see-through'))
  })

  it('keeps a window moved onto the left monitor there, at a negative x, after two restarts', async () => {
    await checkRestoredTwice(session, {
      native: { x: 220, y: 140, width: 1000, height: 650 },
      saved: { x: 220 - right.x, y: 140, width: 1000, height: 650 },
    })
  })

  it('moves a saved place that no monitor shows onto the primary monitor, with the saved size', async () => {
    await session.program.stop()
    writeFileSync(stateFile(session.home), JSON.stringify({ x: 3000, y: 100, width: 1000, height: 650 }))
    session.program = await Program.start(session.home, desktop)
    const { program } = session
    assert.ok(program.has('Saved window position (3000, 100) is on no screen; applied saved window size: 1000x650'))
    const [main] = await waitUntil(() => withoutIds(windowsTitled(program, '^Belvarro$')), 'the main window on screen')
    assert.ok(main.x >= right.x && main.x + main.width <= right.x + right.width && main.y >= 0 && main.y + main.height <= 1080,
      JSON.stringify(main))
    assert.deepEqual([main.width, main.height], [1000, 650])
  })
})

describe('a screen scaled by 1.5', () => {
  const scale = 1.5
  const taskbar = 72
  const desktop = { screen: { width: 2880, height: 1620 }, windowManager: 'openbox', panel: { height: taskbar },
    env: { QT_SCALE_FACTOR: String(scale) } }
  const session = programOn(desktop)

  it('places the main window first at physical (100, 100)', async () => {
    const { program } = session
    assert.ok(program.has('Applied saved window position: 900x700 at (100, 100)'))
    // 900 x 700 physical is below the window's minimum of 800 x 600 device-independent pixels.
    await waitForWindows(program, '^Belvarro$', [{ x: 100, y: 100, width: 1200, height: 900 }], 'the main window')
    assert.deepEqual((await invoke(program.main, 'plugin:window|outer_position')).value, { x: 100, y: 100 })
  })

  it('places a toast in physical pixels from the logical formula, the taskbar measured in both', async () => {
    const { program } = session
    await showToasts(program, 1)
    // Logical: x = 2880 / 1.5 - 400 - 20 = 1500, y = 1620 / 1.5 - 48 - 10 - 100 = 922.
    await waitForWindows(program, '^Notification$', [{ x: 2250, y: 1383, width: 600, height: 150 }], 'the toast')
    screenshot(program, 'scaled-toast')
    await waitForLine(program, "Positioning toast 'toast_0' at (1500, 922) on monitor 2880x1620 (scale: 1.5, taskbar: 48px, stack index: 0)")
    assert.ok(program.has('Taskbar height detected: 72px physical, 48px logical (scale: 1.5)'))
    await waitUntil(() => windowsTitled(program, '^Notification$').length === 0, 'the toast to close by itself')
  })

  it('opens the countdown over the whole screen', async () => {
    const { program } = session
    await checkCountdown(program, { x: 0, y: 0, width: 2880, height: 1620 }, 'scaled countdown')
  })

  it('shows the splash card in the middle, and the see-through splash over the whole screen', async () => {
    const { program } = session
    const physical = { width: card.width * scale, height: card.height * scale }
    await checkSplash(program, { x: (2880 - physical.width) / 2, y: (1620 - physical.height) / 2, ...physical }, 'scaled splash card')
    await startCompositor(program)
    await checkSplash(program, { x: 0, y: 0, width: 2880, height: 1620 }, 'scaled splash')
  })

  it('saves the window\'s physical rectangle and gives it back exactly after two restarts', async () => {
    // Neither place nor size is a whole number of device-independent pixels. (The width is even:
    // Qt asks the window manager for sizes in steps of one device-independent pixel, 2 here.)
    const rect = { x: 301, y: 203, width: 1502, height: 1000 }
    await checkRestoredTwice(session, { native: rect, saved: rect })
  })
})
