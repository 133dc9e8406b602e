// The program's own windows on the desktops users run: the real program under Xvfb with each of
// Debian's window managers (openbox; XFCE's xfwm4; GNOME's mutter as an X11 window manager;
// metacity; KDE's kwin_x11) and a tint2 panel along the bottom edge that keeps above the windows
// and reserves its height. One program start per window manager; the windows are read as a
// window manager and a panel see them (xprop, xwininfo, xdotool, the root window's substructure
// events, screenshots of the screen).

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Home, Program, compositingManagers, compositorRuns, invoke, panelHeight, root, sleep, waitUntil, windowManagers } from './harness.mjs'

const screen = { width: 1280, height: 800 }
const toastX = screen.width - 400 - 20
const slotY = (index) => screen.height - panelHeight - 10 - (12 + 100) * index - 100
// tint2's background in the panel's configuration (harness.mjs), and a point of the panel that no
// task button or tray icon covers.
const panelColour = [0x1f, 0x6f, 0x4a]
const onPanel = { x: 900, y: screen.height - 5 }

const support = await import(join(root, 'ui/browser-tests/support.mjs'))

const card = { width: 360, height: 280 }

// The root window's substructure events (xev): what the window manager and the panel see of
// windows as they are created, mapped, reparented into frames, unmapped and destroyed. Returned
// once xev listens: it reports a change to a property of the root, which it selects together
// with the substructure; a window created before then would go unseen.
async function watchRoot(xenv) {
  const child = spawn('stdbuf', ['-oL', 'xev', '-root', '-event', 'substructure', '-event', 'property'],
    { env: xenv, stdio: ['ignore', 'pipe', 'ignore'] })
  let text = ''
  child.stdout.on('data', (chunk) => { text += chunk })
  const probe = 'BELVARRO_XEV_PROBE'
  try {
    await waitUntil(() => {
      execFileSync('xprop', ['-root', '-f', probe, '8s', '-set', probe, 'up'], { env: xenv, timeout: 10000 })
      return text.includes(`(${probe})`)
    }, `xev to listen on the root window of ${xenv.DISPLAY}`, 30000, {
      hopeless: () => (child.exitCode ?? child.signalCode) !== null && `xev ended (${child.exitCode ?? child.signalCode})`,
    })
  } catch (error) {
    child.kill()
    throw error
  }
  return {
    child,
    // One entry per event: its kind, the window it is about, and what xev says of it.
    events() {
      return text.split(/\n\n+/).map((block) => {
        const kind = block.match(/^(\w+) event/m)?.[1]
        const window = block.match(/(?:^|\s)window (0x[0-9a-f]+)(?=[,\s]|$)(?![\s\S]*\swindow 0x)/)?.[1]
        return {
          kind,
          window: window && parseInt(window, 16),
          parent: parseInt(block.match(/parent (0x[0-9a-f]+)/)?.[1] ?? 'NaN', 16),
          override: block.match(/override (YES|NO)/)?.[1],
          width: Number(block.match(/width (\d+)/)?.[1]),
          height: Number(block.match(/height (\d+)/)?.[1]),
        }
      }).filter((e) => e.kind && e.kind !== 'PropertyNotify')
    },
  }
}

function pixel(image, { x, y }) {
  const i = (y * image.width + x) * 4
  return [image.data[i], image.data[i + 1], image.data[i + 2]]
}

// Where a window's own contents (what the program drew into it) are opaque, on a grid of points
// over the window, and whether the screen shows the same there. A compositing manager paints the
// screen from its own copy of each window; a copy it failed to bring up to date shows what lay
// behind the window, or an earlier frame, while the window itself holds the card.
function drawnAsItself(screenImage, own, at) {
  const points = []
  for (let gy = 1; gy < 8; gy++) {
    for (let gx = 1; gx < 16; gx++) {
      const p = { x: Math.floor((own.width * gx) / 16), y: Math.floor((own.height * gy) / 8) }
      if (own.data[(p.y * own.width + p.x) * 4 + 3] === 255) points.push(p)
    }
  }
  const differing = points.filter((p) => {
    const mine = pixel(own, p)
    const seen = pixel(screenImage, { x: at.x + p.x, y: at.y + p.y })
    return mine.some((c, i) => Math.abs(c - seen[i]) > 8)
  })
  return { opaque: points.length, differing }
}

for (const wm of Object.keys(windowManagers)) {
  describe(`the windows under ${wm} with a panel at the bottom`, () => {
    let home
    let program
    let watch
    let rootId
    const shots = join(root, 'build/test-results/screenshots')

    const x = (tool, ...args) => {
      try {
        return execFileSync(tool, args, { env: program.xenv, stdio: ['ignore', 'pipe', 'pipe'] }).toString()
      } catch (error) {
        throw new Error(`${tool} ${args.join(' ')}: ${error.stderr?.toString().trim() || error.message}`)
      }
    }
    const quiet = (tool, ...args) => {
      try {
        return x(tool, ...args)
      } catch {
        return ''
      }
    }
    const screenshot = (name) => {
      const png = execFileSync('import', ['-window', 'root', '-depth', '8', 'png24:-'], { env: program.xenv, maxBuffer: 64 << 20 })
      mkdirSync(shots, { recursive: true })
      writeFileSync(join(shots, `e2e-desktop-${wm}-${name}.png`), png)
      return support.decodePng(png)
    }
    // The window's own contents (a compositing manager keeps them apart from the screen) as RGBA,
    // read as xwd dumps them: a window of depth 32 keeps its transparency in the top byte of each
    // pixel, which the image tools drop.
    const contents = (id) => {
      const dump = execFileSync('xwd', ['-silent', '-id', String(id)], { env: program.xenv, maxBuffer: 64 << 20 })
      const field = (i) => dump.readUInt32BE(i * 4)
      const [headerSize, depth, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] =
        [field(0), field(3), field(4), field(5), field(7), field(11), field(12), field(19)]
      assert.equal(bitsPerPixel, 32, `window ${id} dumped at ${bitsPerPixel} bits a pixel`)
      const start = headerSize + colours * 12
      const data = Buffer.alloc(width * height * 4)
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const at = start + y * bytesPerLine + x * 4
          const v = byteOrder === 0 ? dump.readUInt32LE(at) : dump.readUInt32BE(at)
          const o = (y * width + x) * 4
          data[o] = (v >> 16) & 0xff
          data[o + 1] = (v >> 8) & 0xff
          data[o + 2] = v & 0xff
          data[o + 3] = depth === 32 ? v >>> 24 : 0xff
        }
      }
      return { width, height, data }
    }
    // Waits until the screen shows each of the windows `ids` as the window itself holds it: some of
    // its contents opaque, and the screen the same at every opaque point. A window gone meanwhile
    // (a toast that closed) no longer counts.
    const drawnOnScreen = async (ids, what, bound = 2500) => {
      let seen
      await waitUntil(() => {
        const shot = screenshot(what)
        seen = ids.flatMap((id) => {
          let g
          let own
          try {
            g = geometry(id)
            own = contents(id)
          } catch (error) {
            // A window gone meanwhile no longer counts; any other failure is the check's own.
            if (!program.windowIds('--all', '--onlyvisible', '--pid', String(program.process.pid)).includes(id)) return []
            throw error
          }
          const { opaque, differing } = drawnAsItself(shot, own, g)
          // The two reads are not one instant: a page that moves (the countdown's tick) can
          // differ at a few points between them; a copy that was never brought up to date
          // differs at most of them.
          return opaque > 0 && differing.length * 10 <= opaque ? [] :
            [`${id} at ${g.x},${g.y}: ${opaque} opaque points, the screen differs at ${differing.length}` +
              (differing[0] ? ` (${JSON.stringify(differing[0])}: drawn ${pixel(own, differing[0])}, seen ${pixel(shot, { x: g.x + differing[0].x, y: g.y + differing[0].y })})` : '')]
        })
        return seen.length === 0
      }, `${what} on screen as drawn`, bound).catch((error) => {
        throw new Error(`${error.message}; ${seen.join('; ')}`)
      })
    }
    // The X ids of the program's visible windows named `name`.
    const shown = (name) => program.windowIds('--all', '--onlyvisible', '--pid', String(program.process.pid), '--name', `^${name}$`)
    const shownOne = async (name) => (await waitUntil(() => shown(name)[0], `the window "${name}" on screen`))
    const geometry = (id) => {
      const info = x('xwininfo', '-id', id)
      const n = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1])
      return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') }
    }
    // The child of the root window that holds `id` (its frame, or the window itself).
    const topLevel = (id) => {
      let current = Number(id)
      for (;;) {
        const parent = parseInt(x('xwininfo', '-children', '-id', String(current)).match(/Parent window id: (0x[0-9a-f]+)/)[1], 16)
        if (parent === rootId) return current
        current = parent
      }
    }
    // The root's children from the top of the stack down.
    const stacking = () => [...x('xwininfo', '-root', '-children').matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => parseInt(m[1], 16))
    const above = (upper, lower) => {
      const order = stacking()
      return order.indexOf(topLevel(upper)) < order.indexOf(topLevel(lower))
    }
    const netState = (id) => quiet('xprop', '-id', String(id), '_NET_WM_STATE')
    const clientList = () => (quiet('xprop', '-root', '_NET_CLIENT_LIST').match(/0x[0-9a-f]+/g) ?? []).map((h) => parseInt(h, 16))
    const active = () => quiet('xdotool', 'getactivewindow').trim()
    // The program's windows are the ones whose ids carry its connection's resource base.
    const ours = (id) => (id & ~0x1fffff) === (Number(program.mainId) & ~0x1fffff)

    before(async () => {
      home = new Home()
      program = await Program.start(home, {
        windowManager: wm,
        panel: true,
        screen,
        beforeProgram: async (xenv) => {
          assert.equal(compositorRuns(xenv), compositingManagers[wm], `a compositor runs under ${wm}`)
          watch = await watchRoot(xenv)
        },
      })
      program.mainId = await program.mainWindowId()
      rootId = parseInt(x('xwininfo', '-root').match(/Window id: (0x[0-9a-f]+)/)[1], 16)
    })

    after(async () => {
      watch?.child.kill()
      await program?.stop()
      home?.remove()
    })

    // A splash first managed as an ordinary window was framed for a few milliseconds, then unmapped
    // and mapped again as the click-through window; kwin_x11 never showed it again.
    it('maps the start-up splash once, out of the window manager\'s hands from its first frame', async () => {
      await waitUntil(() => program.has('Splash screen closed'), 'the splash to close')
      const events = watch.events()
      // The splash is the first window of the program as large as the screen or the card.
      const created = events.find((e) => e.kind === 'CreateNotify' && ours(e.window) &&
        [screen, card].some((size) => e.width === size.width && e.height === size.height))
      assert.ok(created, 'the splash window was created')
      const of = events.filter((e) => e.window === created.window)
      const seen = of.map((e) => `${e.kind} ${e.override ?? ''}`).join(', ')
      const maps = of.filter((e) => e.kind === 'MapNotify')
      assert.equal(maps.length, 1, `the splash was mapped once (${seen})`)
      assert.equal(maps[0].override, 'YES', `the splash was mapped out of the window manager's hands (${seen})`)
      assert.deepEqual(of.filter((e) => e.kind === 'ReparentNotify'), [], 'the splash was put in a frame')
      assert.equal(created.override, 'YES', 'the splash was created out of the window manager\'s hands')
      // Where nothing composites it is the opaque card, and the log says which form it took.
      const expected = compositingManagers[wm] ? screen : card
      assert.deepEqual([created.width, created.height], [expected.width, expected.height])
      assert.ok(program.has(compositingManagers[wm] ? 'Splash covers the primary monitor, see-through'
        : 'No compositor runs: the splash is an opaque card in the middle of the primary monitor'), 'the log line of its form')
    })

    // Toasts shown together (an automation sending several notifications at once): under mutter
    // one or two of five were mapped, placed and stacked right, and the screen still showed the
    // desktop or the main window at their place until they closed. The first round takes the
    // windows made in advance at start-up, the second the ones made again after the first.
    it('draws every toast of several shown together, at its place, also after the stack moves', async () => {
      // The spare windows whose page is up, as they are while the program idles.
      const spares = async () => {
        let up = 0
        for (const page of program.pages()) {
          if (page.isClosed() || new URL(page.url()).pathname !== '/prepared-toast') continue
          if (await page.evaluate(() => window.__BELVARRO__?.label !== undefined).catch(() => false)) up += 1
        }
        return up
      }
      for (const round of [0, 1]) {
        await waitUntil(() => shown('Notification').length === 0, 'the toasts of the round before to close', 15000)
        await waitUntil(async () => (await spares()) >= 2, 'two spare toast windows with their page up', 15000)
        const since = program.output.length
        const presses = await Promise.all([0, 1, 2, 3, 4, 5].map((n) =>
          invoke(program.main, 'show_toast', { title: `Together ${round}.${n}`, message: 'm', imagePath: null })))
        assert.deepEqual(presses, presses.map(() => ({ value: null })))
        let toasts
        const stacked = (count) => waitUntil(() => {
          toasts = shown('Notification').map((id) => ({ id, ...geometry(id) })).sort((a, b) => b.y - a.y)
          return toasts.length === count && toasts.every((t, i) => t.x === toastX && t.y === slotY(i))
        }, `${count} toasts stacked above the panel (round ${round})`, 10000).catch((error) => {
          throw new Error(`${error.message}; seen ${JSON.stringify(toasts)}`)
        })
        await waitUntil(() => (program.output.slice(since).match(/Positioning toast/g) ?? []).length >= 5, 'five toasts placed', 15000)
        await stacked(5)
        await drawnOnScreen(toasts.map((t) => t.id), `toasts-${round}`)
        // The first closes after its lifetime and the sixth takes its turn on top; the other four
        // close soon after, and it moves down to the bottom of the stack.
        await waitUntil(() => (program.output.slice(since).match(/Positioning toast/g) ?? []).length >= 6, 'the sixth toast placed', 15000)
        await stacked(1)
        await drawnOnScreen(toasts.map((t) => t.id), `toasts-${round}-restacked`)
      }
      await waitUntil(() => shown('Notification').length === 0, 'the toasts to close', 15000)
    })

    it('keeps the main window where it was saved, as far as the work area allows', async () => {
      const g = geometry(program.mainId)
      assert.equal(g.x, 100)
      // Some window managers keep a window inside the work area (770 high here): 700 high, it goes up to 70.
      assert.ok(g.y === 100 || g.y === screen.height - panelHeight - 700, `main window at ${JSON.stringify(g)}`)
      assert.equal(clientList().includes(Number(program.mainId)), true, 'the main window is in the task list')
    })

    it('opens the countdown over the whole monitor, above the panel, with the focus', async () => {
      assert.deepEqual(await invoke(program.main, 'show_countdown_window', { action: 'lock', duration: 3600 }), { value: null })
      const id = await shownOne('Action Countdown')
      try {
        let seen
        await waitUntil(() => {
          seen = { ...geometry(id), active: active() === id, abovePanel: above(id, program.panelId) }
          return JSON.stringify(seen) === JSON.stringify({ x: 0, y: 0, ...screen, active: true, abovePanel: true })
        }, 'the countdown over the monitor, above the panel, active', 10000).catch((error) => {
          throw new Error(`${error.message}; seen ${JSON.stringify(seen)}, state ${netState(id)}`)
        })
        const countdown = await program.pageByLabel('countdown')
        await waitUntil(() => countdown.evaluate(() => document.hasFocus()), 'the keyboard focus in the countdown page')
        // Where the panel is, the screen shows the countdown (its backdrop over the panel), not the
        // panel, once the countdown has drawn its first frame.
        let panel
        await waitUntil(() => {
          panel = pixel(screenshot('countdown'), onPanel)
          return JSON.stringify(panel) !== JSON.stringify(panelColour)
        }, 'the countdown drawn over the panel', 10000).catch((error) => {
          throw new Error(`${error.message}; the panel's own colour ${panel} is seen there`)
        })
        await drawnOnScreen([id], 'countdown')
        assert.equal(clientList().includes(Number(id)), true, 'the countdown is in the task list')
      } finally {
        // Also when a check failed: a countdown left over the screen would take the next cases' clicks.
        const countdown = await program.pageByLabel('countdown').catch(() => null)
        await countdown?.keyboard.press('Escape').catch(() => {})
        await waitUntil(() => shown('Action Countdown').length === 0, 'the countdown to close')
      }
    })

    it('shows toasts above the panel, stacked, out of the taskbar, and never takes the focus', async () => {
      const cover = spawn('xmessage', ['-geometry', '600x300+200+150', 'cover'], { env: program.xenv, stdio: 'ignore' })
      try {
        const coverId = await waitUntil(() => program.windowIds('--onlyvisible', '--class', '^Xmessage$')[0], 'the covering window')
        x('xdotool', 'windowactivate', '--sync', coverId)
        await waitUntil(() => active() === coverId, 'the focus on the covering window')
        const since = program.output.length
        for (const n of [0, 1]) {
          assert.deepEqual(await invoke(program.main, 'show_toast', { title: `Quiet ${n}`, message: 'm', imagePath: null }), { value: null })
          await waitUntil(() => /Positioning toast '[^']+' at/.test(program.output.slice(since)) &&
            (program.output.slice(since).match(/Positioning toast/g) ?? []).length > n, `toast ${n} placed`)
        }
        let toasts
        await waitUntil(() => {
          toasts = shown('Notification').map((id) => ({ id, ...geometry(id) })).sort((a, b) => b.y - a.y)
          return toasts.length === 2 && toasts.every((t, i) => t.x === toastX && t.y === slotY(i))
        }, 'two toasts stacked above the panel', 10000).catch((error) => {
          throw new Error(`${error.message}; seen ${JSON.stringify(toasts)}`)
        })
        // The window manager has mapped both: for a while, the focus stays where it was.
        for (let i = 0; i < 10; i++) {
          assert.equal(active(), coverId, `the active window after the toasts (check ${i})`)
          assert.equal(x('xdotool', 'getwindowfocus').trim(), coverId, `the keyboard focus after the toasts (check ${i})`)
          await sleep(100)
        }
        for (const t of toasts) {
          assert.match(netState(t.id), /_NET_WM_STATE_SKIP_TASKBAR/, `toast ${t.id} out of the taskbar`)
        }
      } finally {
        cover.kill()
      }
    })

    it('shows the splash again on the debug command: mapped once, unmanaged, clicks pass through, the desktop not blacked out', async () => {
      const main = program.main
      await main.evaluate(() => {
        window.__clicks = 0
        window.addEventListener('mousedown', () => { window.__clicks += 1 }, true)
      })
      const before = watch.events().length
      assert.deepEqual(await invoke(main, 'show_splash_window'), { value: null })
      const id = Number(await shownOne('Loading\\.\\.\\.'))
      const of = () => watch.events().slice(before).filter((e) => e.window === id)
      await waitUntil(() => of().some((e) => e.kind === 'MapNotify'), 'the splash mapped')
      assert.equal(clientList().includes(id), false, 'the splash is in the task list')
      const composited = compositingManagers[wm]
      const g = geometry(id)
      if (composited) {
        assert.deepEqual(g, { x: 0, y: 0, ...screen })
      } else {
        assert.deepEqual(g, { x: (screen.width - card.width) / 2, y: (screen.height - card.height) / 2, ...card })
      }
      // The page has painted (its card's colour in the middle), and the panel is still seen: dimmed
      // through the see-through splash, unchanged beside the opaque card.
      await waitUntil(() => {
        const [r, g2, b] = pixel(screenshot('splash'), { x: screen.width / 2, y: screen.height / 2 - 100 })
        return r < 60 && g2 < 60 && b < 90 && b > 0
      }, 'the splash card on screen', 10000)
      const shot = screenshot('splash')
      const panel = pixel(shot, onPanel)
      if (composited) assert.ok(panel.some((c) => c > 10), `the panel under the splash is black: ${panel}`)
      else assert.deepEqual(panel, panelColour, 'the panel beside the splash card')

      // A real click into the main window, through the splash where it covers it.
      const m = geometry(program.mainId)
      const at = composited ? [m.x + 450, m.y + 350] : [screen.width / 2, screen.height / 2]
      const over = composited || (at[0] >= m.x && at[0] < m.x + m.width && at[1] >= m.y && at[1] < m.y + m.height)
      assert.ok(over, 'the click goes where the splash lies over the main window')
      x('xdotool', 'mousemove', String(at[0]), String(at[1]), 'click', '1')
      await waitUntil(() => main.evaluate(() => window.__clicks > 0), 'the click to reach the main page')

      assert.deepEqual(await invoke(main, 'show_window'), { value: null })
      await waitUntil(() => of().some((e) => e.kind === 'DestroyNotify'), 'the splash to close')
      const events = of()
      assert.deepEqual(events.filter((e) => e.kind === 'MapNotify').map((e) => e.override), ['YES'], 'mapped once, unmanaged')
      assert.deepEqual(events.filter((e) => e.kind === 'ReparentNotify'), [], 'the splash was put in a frame')
    })
  })
}
