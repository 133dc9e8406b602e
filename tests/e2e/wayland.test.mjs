// The program on a Wayland desktop: a real compositor (weston, headless) that offers XWayland as
// well, and one that offers Wayland alone. Where X11 is offered the windows use it, since a
// Wayland client can neither place its own windows nor keep them above others.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { Home, Program, invoke, stopProcess, waitUntil } from './harness.mjs'

const screen = { width: 1280, height: 800 }

// A headless weston with its own runtime folder; with `xwayland`, it names its X display once
// the X server listens.
async function startWeston({ xwayland }) {
  const runtime = mkdtempSync(join(tmpdir(), 'belvarro-weston-'))
  chmodSync(runtime, 0o700)
  // XWayland's sockets live there; a machine that never ran an X server may not have it yet.
  if (xwayland && !existsSync('/tmp/.X11-unix')) {
    mkdirSync('/tmp/.X11-unix')
    chmodSync('/tmp/.X11-unix', 0o1777)
  }
  const socket = 'wayland-belvarro'
  const args = ['--backend=headless-backend.so', `--socket=${socket}`, `--width=${screen.width}`,
    `--height=${screen.height}`, '--idle-time=0', ...(xwayland ? ['--xwayland'] : [])]
  const child = spawn('weston', args, { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  child.stdout.on('data', (c) => { output += c })
  child.stderr.on('data', (c) => { output += c })
  const display = await waitUntil(() => {
    if (child.exitCode !== null) throw new Error(`weston ended: ${output}`)
    if (!existsSync(join(runtime, socket))) return undefined
    if (!xwayland) return true
    return output.match(/xserver listening on display (:\d+)/)?.[1]
  }, 'the compositor', 30000)
  return {
    process: child, runtime, socket, display: xwayland ? display : undefined,
    async stop() { await stopProcess(child); rmSync(runtime, { recursive: true, force: true }) },
  }
}

// Which Qt display plug-ins the program has loaded.
function loadedPlatformPlugins(pid) {
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8')
  return { xcb: maps.includes('libqxcb.so'), wayland: maps.includes('libQt6WaylandClient') }
}

describe('a Wayland session that offers X11 as well (XWayland)', () => {
  let weston, home, program
  before(async () => {
    weston = await startWeston({ xwayland: true })
    home = new Home()
    const env = { WAYLAND_DISPLAY: weston.socket, XDG_RUNTIME_DIR: weston.runtime }
    program = await Program.start(home, { display: weston.display, env })
  })
  after(async () => {
    await program?.stop()
    await weston?.stop()
    home?.remove()
  })

  it('uses X11 on purpose and says why', async () => {
    assert.ok(program.has(`Display system: X11 (the session offers X11 (DISPLAY=${weston.display}) beside Wayland ` +
      `(WAYLAND_DISPLAY=${weston.socket})`), program.output)
    assert.deepEqual(loadedPlatformPlugins(program.process.pid), { xcb: true, wayland: false })
    const status = await invoke(program.main, 'get_connection_status')
    assert.equal(status.error, undefined)
  })

  // Weston's own X window manager places a managed X window itself, reading the window's place
  // only from where it was created (a spare toast window is made ahead, before its place is
  // known), and moves none later: what the program can be held to there is the place its X window
  // asks for.
  it('asks for its toast the place the placement computes', async () => {
    assert.deepEqual(await invoke(program.main, 'show_toast', { title: 'On Wayland', message: 'through X11', imagePath: null }),
      { value: null })
    await program.pageByLabel('toast_0')
    const placed = await waitUntil(() => program.output.match(
      /Positioning toast 'toast_0' at \((-?\d+), (-?\d+)\) on monitor (\d+)x(\d+) \(scale: 1, taskbar: (\d+)px, stack index: 0\)/),
    'the toast placed')
    const [x, y, width, height, taskbar] = placed.slice(1).map(Number)
    assert.deepEqual({ width, height }, screen)
    // 400x100 reported by the page, 20 px from the right edge, 10 px above the taskbar.
    assert.deepEqual({ x, y }, { x: width - 400 - 20, y: height - taskbar - 10 - 100 })
    const [id] = await waitUntil(() => { const ids = program.windowIds('--onlyvisible', '--name', '^Notification$'); return ids.length === 1 && ids },
      'the toast on screen')
    const hints = execFileSync('xprop', ['-id', id, 'WM_NORMAL_HINTS'], { env: program.xenv }).toString()
    assert.match(hints, new RegExp(`user specified location: ${x}, ${y}\\n`), hints)
  })
})

describe('a Wayland session without X11', () => {
  let weston, home, program
  before(async () => {
    weston = await startWeston({ xwayland: false })
    home = new Home()
    const env = { WAYLAND_DISPLAY: weston.socket, XDG_RUNTIME_DIR: weston.runtime }
    program = await Program.start(home, { display: null, env })
  })
  after(async () => {
    await program?.stop()
    await weston?.stop()
    home?.remove()
  })

  it('starts on Wayland, says what will not hold there, and its main window answers', async () => {
    assert.ok(program.has(`Display system: Wayland (the session offers Wayland alone (WAYLAND_DISPLAY=${weston.socket}))`),
      program.output)
    assert.match(program.output, /\[WARN\] On Wayland the toasts are not placed at the bottom right/)
    assert.deepEqual(loadedPlatformPlugins(program.process.pid), { xcb: false, wayland: true })
    const status = await invoke(program.main, 'get_connection_status')
    assert.equal(status.error, undefined)
  })
})
