// The real program under Xvfb, driven over the DevTools protocol: start-up, the main window's
// commands through the real page bridge, the permission check in a real countdown window, the log
// file, the fatal start, closing the main window, the saved window place and the tray.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Home, Program, invoke, root, sleep, waitUntil } from './harness.mjs'

const LOG_LINE = /^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[[^\]]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] /

describe('the running program', () => {
  let home
  let program
  let main
  let startedAt

  const secrets = { password: 'pw-e2e-5a4b3c', token: 'tok-e2e-9f8e7d' }

  before(async () => {
    home = new Home()
    home.writeConfig(`\n[homeassistant]\nurl = "http://ha.local:8123"\naccess_token = "${secrets.token}"\n`,
      `username = "pc"\npassword = "${secrets.password}"\n`)
    startedAt = Date.now()
    // A zone far east of UTC: the log must still carry UTC.
    program = await Program.start(home, { env: { TZ: 'Pacific/Kiritimati' } })
    main = program.main
  })

  after(async () => {
    await program?.stop()
    home?.remove()
  })

  it('puts up the splash, then shows the main window once its page has loaded', async () => {
    const order = [
      'Application starting...',
      'Loading splash from: file:///',
      'Splash window created',
      'System tray created with menu',
      'Application setup complete',
      'Splash screen closed',
      'Main window shown and focused after loading',
    ]
    let at = -1
    for (const line of order) {
      const next = program.output.indexOf(line, at + 1)
      assert.ok(next > at, `"${line}" comes after the previous step`)
      at = next
    }
    await waitUntil(() => program.has('🔥 Window DESTROYED: splash'), 'the splash to close')
  })

  it('answers the status, settings and configuration commands', async () => {
    assert.deepEqual(await invoke(main, 'get_connection_status'), { value: { connected: false, message: 'Connecting...' } })
    assert.deepEqual(await invoke(main, 'get_app_settings'), {
      value: { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 100, countdownDuration: 10 },
    })
    // The page gets the members in the order the settings declare them.
    assert.deepEqual(await main.evaluate(() => window.__BELVARRO__.invoke('get_app_settings').then(Object.keys)),
      ['autoStart', 'startMinimized', 'minimizeToTray', 'masterVolume', 'countdownDuration'])
    const config = await invoke(main, 'get_config')
    assert.equal(config.value.mqtt.broker, '127.0.0.1')
    assert.equal(config.value.mqtt.port, 9)
    assert.equal(config.value.mqtt.password, secrets.password)
    assert.equal(config.value.actions.allow_lock, false)

    const settings = { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 40, countdownDuration: 15 }
    assert.deepEqual(await invoke(main, 'update_app_settings', { settings }), { value: null })
    assert.deepEqual((await invoke(main, 'get_app_settings')).value, settings)
    assert.match(readFileSync(join(home.programFolder, 'settings.toml'), 'utf8'), /masterVolume = 40/)
  })

  it('tells every window when the configuration changed', async () => {
    await main.evaluate(() => {
      window.__configChanges = []
      return window.__BELVARRO__.listen('config-changed', (e) => window.__configChanges.push(e.payload ?? null))
    })
    const config = (await invoke(main, 'get_config')).value
    config.triggers.idle_timeout = 120
    assert.deepEqual(await invoke(main, 'update_config', { config }), { value: null })
    await waitUntil(() => main.evaluate(() => window.__configChanges.length === 1), 'the config-changed event')
    assert.deepEqual(await main.evaluate(() => window.__configChanges), [null])
    assert.match(readFileSync(join(home.work, 'config.toml'), 'utf8'), /idle_timeout = 120/)
  })

  it('answers the link-facing commands and keeps the log lines', async () => {
    assert.deepEqual(await invoke(main, 'send_trigger', { trigger: 'user_active' }), { value: 'Sent trigger: user_active' })
    // Actions are decided in the countdown window alone (checked there below).
    assert.deepEqual(await invoke(main, 'cancel_action', { action: 'lock' }), { error: 'Command cancel_action not allowed by ACL' })
    assert.deepEqual(await invoke(main, 'confirm_action', { action: 'lock' }), { error: 'Command confirm_action not allowed by ACL' })
    const logs = (await invoke(main, 'get_logs')).value
    assert.ok(logs.includes('Trigger sent: user_active'), JSON.stringify(logs))
    assert.ok(!logs.some((l) => l.startsWith('Action cancelled')), JSON.stringify(logs))

    assert.deepEqual(await invoke(main, 'show_notification', { title: 't', message: 'm', volume: 0.5, muted: true }), { value: null })
    assert.ok(!program.has('Executing lock command'))
    assert.equal(home.actionsRun(), '')
  })

  it('answers the profile commands against notifications.toml', async () => {
    const profile = { name: 'alarm', title: 'Alarm', message: 'Wake up', sound_path: null, image_path: null,
      enabled: true, volume: 0.125, muted: false }
    assert.deepEqual(await invoke(main, 'create_notification_profile', { profile }), { value: null })
    const listed = (await invoke(main, 'get_notification_profiles')).value
    assert.equal(listed.length, 1)
    assert.equal(listed[0].name, 'alarm')
    assert.equal(listed[0].volume, 0.13)
    assert.match(readFileSync(join(home.work, 'notifications.toml'), 'utf8'), /alarm/)
    assert.deepEqual(await invoke(main, 'delete_notification_profile', { name: 'alarm' }), { value: null })
    assert.deepEqual((await invoke(main, 'get_notification_profiles')).value, [])
  })

  it('answers the window commands', async () => {
    assert.deepEqual(await invoke(main, 'minimize_window'), { value: null })
    await waitUntil(() => program.has('Window minimized'), 'the minimise')
    assert.deepEqual(await invoke(main, 'show_splash_window'), { value: null })
    assert.ok(program.has('Splash window created and shown'))
    assert.deepEqual(await invoke(main, 'show_window'), { value: null })
    await waitUntil(() => (program.output.match(/Splash screen closed/g) ?? []).length === 2, 'the second splash to close')
    assert.deepEqual(await invoke(main, 'save_window_state', { x: -1920, y: 40, width: 0, height: 700 }), { value: null })
    // (The page itself saves the place after moves, so the record of this save is what is checked.)
    await waitUntil(() => program.has('Saved window state: WindowState { x: -1920, y: 40, width: 0, height: 700 }'),
      'the stored values, unchanged')
    // The build's default feed address never resolves: the check says why it failed.
    const checked = await invoke(main, 'check_for_updates')
    assert.match(checked.error,
      /^Failed to check for updates: request to https:\/\/updates\.quorvel\.invalid\/belvarro\/latest\.json failed: /)
  })

  it('refuses unknown names and bad arguments with their texts', async () => {
    assert.deepEqual(await invoke(main, 'Get_Logs'), { error: 'Command Get_Logs not found' })
    assert.deepEqual(await invoke(main, 'save_window_state', { x: 0, y: 0, width: -1, height: 600 }), {
      error: 'invalid args `width` for command `save_window_state`: invalid value: integer `-1`, expected u32',
    })
    assert.deepEqual(await invoke(main, 'show_notification', { title: 't', message: 'm', muted: false }), {
      error: 'invalid args `volume` for command `show_notification`: command show_notification missing required key volume',
    })
    const accent = await invoke(main, 'get_system_accent_color')
    if (accent.error) assert.equal(accent.error, 'Failed to read AccentColor: No such file or directory (os error 2)')
    else assert.match(accent.value, /^#[0-9a-f]{6}$/)
  })

  it('refuses in a real countdown window what its permissions do not grant', async () => {
    assert.deepEqual(await invoke(main, 'show_countdown_window', { action: 'lock', duration: 3600 }), { value: null })
    const countdown = await program.pageByLabel('countdown')
    const refused = await invoke(countdown, 'plugin:window|set_size', { value: { Physical: { width: 10, height: 10 } } })
    assert.match(refused.error ?? '', /^Command plugin:window\|set_size not allowed by ACL$/)
    // Of the program's own commands the countdown page is answered those it calls, and no other.
    assert.deepEqual(await invoke(countdown, 'get_config'), { error: 'Command get_config not allowed by ACL' })
    assert.deepEqual(await invoke(countdown, 'update_app_settings', { settings: {} }),
      { error: 'Command update_app_settings not allowed by ACL' })
    assert.deepEqual(await invoke(countdown, 'cancel_action', { action: 'restart' }), { value: null })
    assert.ok((await invoke(main, 'get_logs')).value.includes('Action cancelled: restart'))
    // The allow switches are off in config.toml: the confirmed action is refused and nothing runs.
    assert.deepEqual(await invoke(countdown, 'confirm_action', { action: 'sleep' }),
      { error: 'Action refused: sleep is not allowed (allow_sleep is off)' })
    assert.deepEqual(await invoke(countdown, 'confirm_action', { action: 'Lock' }), { error: 'Unknown action: Lock' })
    // Escape cancels: the countdown answers cancel_action and closes its own window.
    // (The window may be gone before the key press returns.)
    await countdown.keyboard.press('Escape').catch(() => {})
    await waitUntil(() => program.has('Cancelling action: lock'), 'the cancel')
    await waitUntil(() => program.has('🔥 Window DESTROYED: countdown'), 'the countdown window to close')
    assert.equal(home.actionsRun(), '')
  })

  // Debian's own fonts have no emoji: without the set-up's emoji font the two buttons showed the
  // box of a missing character.
  it("draws the title bar's debug buttons' characters", async () => {
    const shot = async (selector) => main.screenshot({
      clip: await main.evaluate((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect()
        return { x: r.x, y: r.y, width: r.width, height: r.height }
      }, selector),
    })
    const shots = join(root, 'build/test-results/screenshots')
    mkdirSync(shots, { recursive: true })
    writeFileSync(join(shots, 'e2e-titlebar.png'), await shot('.titlebar'))
    for (const title of ['Show Splash Screen (Debug)', 'Navigate to URL (Debug)']) {
      const button = `button[title="${title}"]`
      const shown = await main.evaluate((sel) => document.querySelector(sel).textContent, button)
      const drawn = await shot(button)
      // The same button with a character that no font has (plane 16 is for private use).
      const set = (text) => main.evaluate(([sel, t]) => { document.querySelector(sel).textContent = t }, [button, text])
      await set('\u{10FFFD}')
      const missing = await shot(button)
      await set(shown)
      assert.ok(!drawn.equals(missing), `"${shown}" is drawn as a missing character`)
    }
  })

  it('writes the log file in UTC with the record format', async () => {
    const text = readFileSync(home.logFile, 'utf8')
    const lines = text.split('\n').filter(Boolean)
    assert.ok(lines.length > 10)
    const first = lines.find((l) => l.includes('Application starting...'))
    assert.ok(first, 'the start-up record is in the file')
    // The link's records, made by the executable before it loads the windows' module, are in the
    // same file, ahead of set-up's.
    const linkFirst = lines.findIndex((l) => l.includes('[app_lib::ha_client][INFO] Device ID: '))
    assert.ok(linkFirst >= 0 && linkFirst < lines.indexOf(first), 'the link\'s records come first')
    assert.match(first, /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[app_lib\]\[INFO\] Application starting\.\.\.$/)
    const m = first.match(LOG_LINE)
    const logged = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6])
    // The program ran in UTC+14: a local time would be fourteen hours off.
    assert.ok(Math.abs(logged - startedAt) < 10 * 60 * 1000, `${first} is not UTC`)
    // Records begin with the date; a message may span lines (the TOML text of a file, say).
    for (const line of lines.filter((l) => /^\[\d/.test(l))) assert.match(line, LOG_LINE)
    // Whatever logged the records (the program, the link, the pages' console), no secret is in them.
    for (const secret of Object.values(secrets)) {
      assert.ok(!text.includes(secret), `the log file holds ${secret}`)
      assert.ok(!program.output.includes(secret), `the program's output holds ${secret}`)
    }
  })
})

describe('start-up with an invalid config.toml', () => {
  it('ends with the fatal message and status 101, leaving no window', async () => {
    const home = new Home()
    writeFileSync(join(home.work, 'config.toml'), '[mqtt\nbroker = ')
    const program = await Program.start(home, { waitForMain: false })
    try {
      const { code } = await waitUntil(() => Promise.race([program.exited, sleep(200).then(() => null)]), 'the exit')
      assert.equal(code, 101)
      assert.match(program.stderr,
        /Failed to setup app: error encountered during setup hook: Failed to load config: Failed to parse config\.toml/)
      assert.ok(program.has('Splash window created'), 'the splash was up before the error')
    } finally {
      await program.stop()
      home.remove()
    }
  })
})

describe('a log file near its limit at start', () => {
  it("keeps the run's first records: the full file is moved aside, not emptied", async () => {
    const home = new Home()
    const old = 'x'.repeat(38999) + '\n'
    mkdirSync(join(home.logFile, '..'), { recursive: true })
    writeFileSync(home.logFile, old)
    const program = await Program.start(home)
    try {
      const previous = readFileSync(home.logFile + '.1', 'utf8')
      assert.ok(previous.startsWith(old), 'the old content, whole, in the previous file')
      const both = previous + readFileSync(home.logFile, 'utf8')
      const at = (text) => both.indexOf(text)
      for (const text of ['[app_lib][INFO] Application starting...', '[app_lib][INFO] Loaded app settings',
        '[app_lib][INFO] Main window shown and focused after loading']) assert.ok(at(text) > 0, text)
      assert.ok(at('Application starting...') < at('Main window shown and focused after loading'))
    } finally {
      await program.stop()
      home.remove()
    }
  })
})

describe('closing the main window', () => {
  it('closes the splash and the toast windows and ends the program with status 0', async () => {
    const home = new Home()
    const program = await Program.start(home)
    try {
      const main = program.main
      assert.deepEqual(await invoke(main, 'show_splash_window'), { value: null })
      assert.ok(program.has('Splash window created and shown'))
      // A toast closes itself five seconds after it was built: the page asks to close main as soon
      // as the toast is built, with no round trip of the test in between. The page goes away with
      // its window, so the close call may not come back.
      const shown = await main.evaluate(async () => {
        const api = window.__BELVARRO__
        try {
          await api.invoke('show_toast', { title: 'Hello', message: 'there', imagePath: null })
        } catch (error) {
          return String(error)
        }
        api.invoke('plugin:window|close', {}).catch(() => {})
        return 'shown'
      }).catch(() => 'shown')  // the page went away: main was closing
      assert.equal(shown, 'shown')
      const { code } = await waitUntil(() => Promise.race([program.exited, sleep(200).then(() => null)]), 'the exit')
      assert.equal(code, 0)
      for (const line of ['CloseRequested event for window: main', 'Main window closing, cleaning up all windows',
        'Splash window closed', 'Closed toast window: toast_0', 'Toast window destroyed manually: toast_0',
        '🔥 Window DESTROYED: main']) {
        assert.ok(program.has(line), line)
      }
    } finally {
      await program.stop()
      home.remove()
    }
  })
})

describe('the saved window place', () => {
  it('brings a moved window back at its place after a restart', async () => {
    const home = new Home()
    let program = await Program.start(home)
    try {
      // Move the real X window; the page stores the place shortly after the last move.
      program.xdotool('windowmove', await program.mainWindowId(), '230', '140')
      await waitUntil(() => {
        const file = join(home.programFolder, 'window_state.json')
        if (!existsSync(file)) return false
        const s = JSON.parse(readFileSync(file, 'utf8'))
        return s.x === 230 && s.y === 140
      }, 'window_state.json with the new place')
      await program.stop()

      program = await Program.start(home)
      assert.ok(program.has('Applied saved window position: 900x700 at (230, 140)'))
      await program.mappedWindowIds()
      const place = () => program.main.evaluate(() => ({ x: window.screenX, y: window.screenY }))
      await waitUntil(async () => { const p = await place(); return p.x === 230 && p.y === 140 }, 'the window at its place')
        .catch(() => {})
      assert.deepEqual(await place(), { x: 230, y: 140 })
    } finally {
      await program.stop()
      home.remove()
    }
  })

  it('does not apply a saved place that no screen shows', async () => {
    const home = new Home()
    mkdirSync(home.programFolder, { recursive: true })
    writeFileSync(join(home.programFolder, 'window_state.json'), JSON.stringify({ x: -32000, y: -32000, width: 1000, height: 650 }))
    const program = await Program.start(home)
    try {
      assert.ok(!program.has('Applied saved window position'))
      const place = await program.main.evaluate(() => ({ x: window.screenX, y: window.screenY, w: window.innerWidth }))
      assert.ok(place.x > -1000 && place.y > -1000, JSON.stringify(place))
      assert.equal(place.w, 1000)
    } finally {
      await program.stop()
      home.remove()
    }
  })
})

describe('the tray icon', () => {
  it('brings the main window back with a click and "Show Window", and "Quit" ends with status 0', async () => {
    const home = new Home()
    const program = await Program.start(home, { trayHost: true })
    try {
      const icon = await waitUntil(() => program.windowGeometryBelow('("panel" "trayer")'), 'the tray icon')
      const atIcon = [String(icon.x + (icon.width >> 1)), String(icon.y + (icon.height >> 1))]
      // Whether the main window is mapped on the X screen.
      const mainShown = async () => program.visibleWindows().some((w) => w.width === 900 && w.height === 700)

      // minimizeToTray hides the window; a click on the icon brings it back.
      await invoke(program.main, 'update_app_settings', {
        settings: { autoStart: false, startMinimized: false, minimizeToTray: true, masterVolume: 100, countdownDuration: 10 },
      })
      assert.deepEqual(await invoke(program.main, 'minimize_window'), { value: null })
      await waitUntil(() => program.has('Window hidden to tray'), 'the hide')
      await waitUntil(async () => !(await mainShown()), 'the main window to be hidden')
      program.xdotool('mousemove', ...atIcon, 'click', '1')
      await waitUntil(() => program.has('Window restored from tray click'), 'the click handler')
      await waitUntil(mainShown, 'the main window to be back')

      // The menu: "Show Window" above "Quit", each half of the popup.
      // The shell opens the menu on a left click as well as on a right one; an open menu is used
      // as it is.
      const menuWindow = () => program.visibleWindows().find((w) => w.width > 60 && w.height < 200)
      const openMenu = async () => {
        for (const button of ['3', '1']) {
          if (menuWindow()) break
          program.xdotool('mousemove', ...atIcon, 'click', button)
          await waitUntil(menuWindow, 'the tray menu', 3000).catch(() => {})
        }
        return waitUntil(menuWindow, 'the tray menu')
      }
      await invoke(program.main, 'minimize_window')
      await waitUntil(async () => !(await mainShown()), 'the main window to be hidden again')
      let menu = await openMenu()
      program.xdotool('mousemove', String(menu.x + (menu.width >> 1)), String(menu.y + Math.round(menu.height / 4)), 'click', '1')
      await waitUntil(() => program.has('Window restored from tray\n') || /Window restored from tray$/m.test(program.output),
        '"Show Window"')
      await waitUntil(mainShown, 'the main window after "Show Window"')

      menu = await openMenu()
      program.xdotool('mousemove', String(menu.x + (menu.width >> 1)), String(menu.y + Math.round(menu.height * 3 / 4)), 'click', '1')
      const { code } = await waitUntil(() => Promise.race([program.exited, sleep(200).then(() => null)]), 'the exit')
      assert.equal(code, 0)
      assert.ok(program.has('Quit requested from tray'))
    } finally {
      await program.stop()
      home.remove()
    }
  })
})

describe('the tray icon under a window manager', () => {
  // openbox manages the windows, as a desktop does: a window minimised to the taskbar is iconic and
  // unmapped, and showing it again leaves it so.
  it('brings the main window back from the taskbar and from the tray: mapped, not minimised, on top, focused', async () => {
    const home = new Home()
    const program = await Program.start(home, { windowManager: true, trayHost: true })
    let cover
    try {
      const main = program.main
      const id = await program.mainWindowId()
      const icon = await waitUntil(() => program.windowGeometryBelow('("panel" "trayer")'), 'the tray icon')
      const atIcon = [String(icon.x + (icon.width >> 1)), String(icon.y + (icon.height >> 1))]
      const x = (tool, ...args) => {
        try {
          return execFileSync(tool, args, { env: program.xenv, stdio: ['ignore', 'pipe', 'ignore'] }).toString()
        } catch {
          return ''
        }
      }
      // Another window, which has the focus and the top of the stack while the main window is away.
      cover = spawn('xmessage', ['-geometry', '1280x700+0+0', 'cover'], { env: program.xenv, stdio: 'ignore' })
      const coverId = await waitUntil(() => program.windowIds('--onlyvisible', '--class', '^Xmessage$')[0], 'the covering window')

      const state = () => {
        const stacking = (x('xprop', '-root', '_NET_CLIENT_LIST_STACKING').match(/0x[0-9a-f]+/g) ?? []).map((h) => String(parseInt(h, 16)))
        return {
          wm: x('xprop', '-id', id, 'WM_STATE').match(/window state: (\w+)/)?.[1] ?? 'Withdrawn',
          mapped: /Map State: IsViewable/.test(x('xwininfo', '-id', id)),
          focused: x('xdotool', 'getactivewindow').trim() === id,
          aboveCover: stacking.indexOf(id) > stacking.indexOf(coverId),
        }
      }
      const back = { wm: 'Normal', mapped: true, focused: true, aboveCover: true }
      const menuWindow = () => program.visibleWindows().find((w) => w.width > 60 && w.height < 200)
      const closeMenu = async () => {
        if (!menuWindow()) return
        program.xdotool('key', 'Escape')
        await waitUntil(() => !menuWindow(), 'the tray menu to close')
      }
      const ways = {
        // A left click may open the menu as well; the restore is the click's own.
        click: async (since) => {
          program.xdotool('mousemove', ...atIcon, 'click', '1')
          await waitUntil(() => program.output.includes('Window restored from tray click', since), 'the click handler')
          await closeMenu()
        },
        'Show Window': async () => {
          let menu
          for (const button of ['3', '1', '3']) {
            program.xdotool('mousemove', ...atIcon, 'click', button)
            menu = await waitUntil(menuWindow, 'the tray menu', 3000).catch(() => undefined)
            if (menu) break
          }
          assert.ok(menu, 'the tray menu opened')
          program.xdotool('mousemove', String(menu.x + (menu.width >> 1)), String(menu.y + Math.round(menu.height / 4)), 'click', '1')
        },
      }
      const cases = [
        { away: false, way: 'click', gone: { wm: 'Iconic', mapped: false }, line: 'Window minimized' },
        { away: false, way: 'Show Window', gone: { wm: 'Iconic', mapped: false }, line: 'Window minimized' },
        { away: true, way: 'click', gone: { wm: 'Withdrawn', mapped: false }, line: 'Window hidden to tray' },
        { away: true, way: 'Show Window', gone: { wm: 'Withdrawn', mapped: false }, line: 'Window hidden to tray' },
      ]
      for (const { away, way, gone, line } of cases) {
        const what = `${line}, then ${way}`
        assert.deepEqual(await invoke(main, 'update_app_settings', {
          settings: { autoStart: false, startMinimized: false, minimizeToTray: away, masterVolume: 100, countdownDuration: 10 },
        }), { value: null })
        const since = program.output.length
        assert.deepEqual(await invoke(main, 'minimize_window'), { value: null })
        await waitUntil(() => program.output.includes(line, since), `"${line}"`)
        await waitUntil(() => {
          const s = state()
          return s.wm === gone.wm && s.mapped === gone.mapped
        }, `the main window to be away (${what})`)
        program.xdotool('windowactivate', '--sync', coverId)
        await waitUntil(() => x('xdotool', 'getactivewindow').trim() === coverId, 'the focus on the covering window')

        await ways[way](since)
        let last
        await waitUntil(() => {
          last = state()
          return JSON.stringify(last) === JSON.stringify(back)
        }, `the main window back (${what})`, 10000).catch((error) => {
          throw new Error(`${error.message}; seen ${JSON.stringify(last)}`)
        })
        const restored = way === 'click' ? /Window restored from tray click/ : /Window restored from tray$/m
        await waitUntil(() => restored.test(program.output.slice(since)), `the log line of ${way}`)
        assert.equal(await main.evaluate(() => document.hasFocus()), true, what)
      }
    } finally {
      cover?.kill()
      await program.stop()
      home.remove()
    }
  })
})

describe('the splash window', () => {
  it('lets real mouse clicks through to the window below it', async () => {
    const home = new Home()
    const program = await Program.start(home)
    try {
      const main = program.main
      await main.evaluate(() => {
        window.__clicks = 0
        window.addEventListener('mousedown', () => { window.__clicks += 1 }, true)
      })
      assert.deepEqual(await invoke(main, 'show_splash_window'), { value: null })
      // No compositor runs on this bare screen: the splash is its card alone, opaque, in the middle
      // of the screen (a see-through splash over the whole screen would black it out).
      assert.ok(program.has('No compositor runs: the splash is an opaque card in the middle of the primary monitor'))
      const splash = await waitUntil(() => program.visibleWindows().find((w) => w.width === 360 && w.height === 280),
        'the splash card in the middle of the screen')
      assert.deepEqual([splash.x, splash.y], [(1280 - 360) / 2, (800 - 280) / 2])
      // Into the main window's page, through the splash card above it.
      const box = await waitUntil(() => program.visibleWindows().find((w) => w.width === 900 && w.height === 700), 'main')
      assert.ok(box.x < splash.x && box.y < splash.y && box.x + 900 > splash.x + 360 && box.y + 700 > splash.y + 280,
        'the main window lies under the whole splash card')
      program.xdotool('mousemove', String(splash.x + 180), String(splash.y + 140), 'click', '1')
      await waitUntil(() => main.evaluate(() => window.__clicks > 0), 'the click to reach the main page')
    } finally {
      await program.stop()
      home.remove()
    }
  })
})

describe('the rendered main window', () => {
  it('looks in the program as the same page does in a current Chromium given the same replies', async () => {
    // The front end's engine-comparison helpers: a server for ui/dist, a current Chromium, a mock
    // bridge and a pixel comparison.
    const support = await import(join(root, 'ui/browser-tests/support.mjs'))
    const home = new Home()
    // A profile, so that the Notifications page shows its cards, sliders and buttons.
    writeFileSync(join(home.work, 'notifications.toml'),
      '[profiles.door]\nname = "door"\ntitle = "Ding Dong!"\nmessage = "Someone\'s at the door"\n' +
      'enabled = true\nvolume = 0.8\nmuted = false\n')
    const program = await Program.start(home)
    const server = await support.startServer()
    const current = await support.launchBrowser()
    try {
      const main = program.main
      // What the real program answered is what the mock answers.
      const replies = {}
      for (const key of ['get_connection_status', 'get_logs', 'get_app_settings', 'get_config',
        'get_notification_profiles', 'get_system_accent_color', 'plugin:app|version']) {
        replies[key] = await invoke(main, key)
      }
      const hideScrollbars = '::-webkit-scrollbar { display: none }'
      // The page logs the accent colour's answer (or its failure); the entrance transitions are
      // over when only endless animations run (the screenshot stops those).
      const accentAnswered = (page) =>
        page.waitForEvent('console', { predicate: (m) => /system accent color/.test(m.text()), timeout: 30000 })
      const settle = async (page, answered) => {
        await answered
        await page.addStyleTag({ content: hideScrollbars })
        await support.settled(page)
      }
      const openTab = async (page, name) => {
        await page.evaluate((n) => [...document.querySelectorAll('button[role="tab"]')]
          .find((b) => b.textContent.trim() === n).click(), name)
        await page.waitForFunction((n) => document.querySelector('.page-title')?.textContent.trim() === n, name)
        await support.settled(page)
      }
      const shots = join(root, 'build/test-results/screenshots')
      mkdirSync(shots, { recursive: true })

      const context = await support.newContext(current, { colorScheme: 'light', viewport: { width: 900, height: 700 } })
      await support.injectBridge(context, { label: 'main', replies })
      const page = await context.newPage()

      const differences = {}
      for (const theme of ['light', 'dark']) {
        // The program's own window, in this theme.
        const shown = (program.output.match(/Main window shown and focused after loading/g) ?? []).length
        await main.evaluate((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
        const mainAnswered = accentAnswered(main)
        await main.reload()
        await waitUntil(() => (program.output.match(/Main window shown and focused after loading/g) ?? []).length > shown,
          'the reloaded page')
        await settle(main, mainAnswered)
        const viewport = await main.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }))
        assert.deepEqual(viewport, { width: 900, height: 700 })

        await page.goto(`${server.origin}/blank-for-storage`)
        await page.evaluate((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
        const pageAnswered = accentAnswered(page)
        await page.goto(`${server.origin}/`)
        await page.waitForFunction(() => window.__BELVARRO_MOCK__?.calls.some((c) => c.key === 'show_window'))
        await settle(page, pageAnswered)

        for (const tab of ['Home', 'Notifications', 'Settings']) {
          await openTab(main, tab)
          await openTab(page, tab)
          const inProgram = await main.screenshot({ animations: 'disabled', caret: 'hide' })
          const inChromium = await page.screenshot({ animations: 'disabled', caret: 'hide' })
          const name = `${theme}-${tab.toLowerCase()}`
          writeFileSync(join(shots, `e2e-main-program-${name}.png`), inProgram)
          writeFileSync(join(shots, `e2e-main-chromium-${name}.png`), inChromium)
          const a = support.decodePng(inProgram)
          const b = support.decodePng(inChromium)
          // Not a blank or transparent window: the page painted something.
          const colours = new Set()
          for (let i = 0; i < a.data.length; i += 4 * 97) colours.add(`${a.data[i]},${a.data[i + 1]},${a.data[i + 2]}`)
          assert.ok(colours.size > 8, `the program window shows a rendered page (${name})`)
          differences[name] = support.pixelDifference(a, b)
        }
      }
      for (const [name, difference] of Object.entries(differences)) {
        assert.ok(difference < 0.02, `${name}: ${(difference * 100).toFixed(2)} % of the pixels differ`)
      }
      await context.close()
    } finally {
      await current.close().catch(() => {})
      await server.close().catch(() => {})
      await program.stop()
      home.remove()
    }
  })
})
