// Toast windows and the countdown window in the real program under Xvfb, driven over the Chrome
// DevTools protocol, with a real mosquitto broker for the confirmed action's road.
//
// No system action may reach this machine: the program's PATH begins with a folder of recording
// stand-ins for systemctl and loginctl, and the test checks that a search of that PATH finds the
// stand-ins before the program is started at all.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Home, Program, clickButton, invoke, root, startBroker, stopBroker, waitUntil } from './harness.mjs'

// The screen and the taskbar the toasts are placed against (physical pixels, scale 1).
const screen = { width: 1280, height: 800 }
const taskbar = 40
const toastX = screen.width - 400 - 20
const slotY = (index) => screen.height - taskbar - 10 - (12 + 100) * index - 100

// One running program on its own Xvfb screen, with its own folders, stand-ins and (optionally)
// broker.
class Session {
  static async start({ scaleFactor, broker: withBroker = false, windowManager = false } = {}) {
    const session = new Session()
    await session.#start(scaleFactor, withBroker, windowManager)
    return session
  }

  async #start(scaleFactor, withBroker, windowManager) {
    // The stand-ins must be what the program finds, or nothing starts (checked by the harness).
    this.home = new Home()
    this.record = this.home.record

    if (withBroker) {
      this.broker = await startBroker(this.home.tmp)
      writeFileSync(join(this.home.work, 'config.toml'), `[mqtt]\nbroker = "127.0.0.1"\nport = ${this.broker.port}\n`)
    }

    this.program = await Program.start(this.home, {
      screen,
      windowManager,
      env: scaleFactor ? { QT_SCALE_FACTOR: String(scaleFactor) } : {},
    })
    this.main = this.program.main
    // The work area leaves a taskbar at the bottom of the screen. Set once the program runs:
    // without a window manager the screen's work area is picked up from its change notification.
    execFileSync('xprop', ['-root', '-format', '_NET_WORKAREA', '32c', '-set', '_NET_WORKAREA',
      `0, 0, ${screen.width}, ${screen.height - taskbar * (scaleFactor ?? 1)}`], { env: this.program.xenv })
  }

  logHas(line) {
    return this.program.has(line)
  }

  pageByLabel(label) {
    return this.program.pageByLabel(label)
  }

  // Physical X geometry of the toast windows, lowest first.
  toastGeometries() {
    let out
    try {
      out = execFileSync('xdotool', ['search', '--name', '^Notification$', 'getwindowgeometry', '%@'],
        { env: this.program.xenv, stdio: ['ignore', 'pipe', 'ignore'] }).toString()
    } catch {
      return []  // xdotool fails when it finds no window
    }
    const found = [...out.matchAll(/Position: (-?\d+),(-?\d+).*?\n\s*Geometry: (\d+)x(\d+)/gs)]
    return found.map((m) => ({ x: +m[1], y: +m[2], width: +m[3], height: +m[4] })).sort((a, b) => b.y - a.y)
  }

  async stop() {
    await this.program?.stop()
    await stopBroker(this.broker?.process)
    this.home?.remove()
  }
}

const screenPosition = (page) => page.evaluate(() => ({ x: window.screenX, y: window.screenY }))

async function waitForPosition(page, expected, what) {
  let seen
  try {
    return await waitUntil(async () => {
      seen = await screenPosition(page)
      return seen.x === expected.x && seen.y === expected.y
    }, `${what} at (${expected.x}, ${expected.y})`, 4000)
  } catch (error) {
    throw new Error(`${error.message}; last seen at ${JSON.stringify(seen)}`)
  }
}

let session
let main
const logHas = (line) => session.logHas(line)

before(async () => {
  session = await Session.start({ broker: true })
  main = session.main
})

after(async () => {
  await session?.stop()
})

describe('toast windows in the real program', () => {
  it('a toast from the main page reports its size, appears above the taskbar and closes after five seconds', async () => {
    assert.deepEqual(await invoke(main, 'show_toast', { title: 'Tom & Jerry', message: '50% off!', imagePath: null }), { value: null })
    const toast = await session.pageByLabel('toast_0')
    assert.equal(new URL(toast.url()).pathname + new URL(toast.url()).search,
      '/toast?title=Tom%20%26%20Jerry&message=50%25%20off%21&image=icons/128x128.png')
    assert.equal(await toast.getByTestId('toast-title').innerText(), 'Tom & Jerry')

    await waitForPosition(toast, { x: toastX, y: slotY(0) }, 'the first toast')
    assert.ok(logHas("Toast 'toast_0' reporting desired size: 400x100"))
    assert.ok(logHas(`Positioning toast 'toast_0' at (${toastX}, ${slotY(0)}) on monitor 1280x800 (scale: 1, taskbar: 40px, stack index: 0)`))

    await waitUntil(() => toast.isClosed(), 'the toast to close by itself')
    await waitUntil(() => logHas("Removed manually closed toast 'toast_0', 0 toasts remaining"), 'the removal after destruction')
    assert.ok(logHas("Auto-closed toast window 'toast_0'"))
    assert.ok(logHas("Removed 'toast_0' from active toasts, 0 toasts remaining"))
  })

  it('three toasts stack upwards; a click closes the lowest and the others move down a slot', async () => {
    for (const n of [1, 2, 3]) {
      assert.deepEqual(await invoke(main, 'show_toast', { title: `Toast ${n}`, message: 'stacked', imagePath: null }), { value: null })
    }
    const toasts = [await session.pageByLabel('toast_1'), await session.pageByLabel('toast_2'), await session.pageByLabel('toast_3')]
    await Promise.all(toasts.map((t, i) => waitForPosition(t, { x: toastX, y: slotY(i) }, `toast ${i + 1}`)))

    // The window may be gone before the click's reply comes back; that it closes is checked next.
    await toasts[0].mouse.click(50, 50).catch(() => {})
    await waitUntil(() => toasts[0].isClosed(), 'the clicked toast to close')
    await waitForPosition(toasts[1], { x: toastX, y: slotY(0) }, 'the second toast after the restack')
    await waitForPosition(toasts[2], { x: toastX, y: slotY(1) }, 'the third toast after the restack')
    assert.ok(logHas("Removed manually closed toast 'toast_1', 2 toasts remaining"))

    await waitUntil(() => toasts[1].isClosed() && toasts[2].isClosed(), 'the other toasts to close by themselves')
  })
})

describe('profile images in toasts', () => {
  // Whether a page of `page` can load the local file at `path` as an image, the way the toast
  // view asks for it (the page bridge's asset address).
  const loads = (page, path) =>
    page.evaluate((p) => new Promise((resolve) => {
      const img = new Image()
      img.onload = () => resolve(img.naturalWidth > 0)
      img.onerror = () => resolve(false)
      img.src = window.__BELVARRO__.convertFileSrc(p, 'asset')
    }), path)

  it('a toast shows the PNG its profile names, and nothing else on disk is reachable', async () => {
    const pictures = join(session.home.tmp, 'pictures')
    mkdirSync(join(pictures, 'sub'), { recursive: true })
    const bell = join(pictures, 'door bell.png')
    copyFileSync(join(root, 'ui/public/icons/128x128.png'), bell)
    copyFileSync(bell, join(pictures, 'unnamed.png'))
    writeFileSync(join(pictures, 'notes.png'), 'not an image at all')
    const toml = (name, image) => `[profiles.${name}]\nname = "${name}"\ntitle = "T"\nmessage = "M"\n` +
      `image_path = ${JSON.stringify(image)}\nenabled = true\nvolume = 1.0\nmuted = false\n\n`
    writeFileSync(join(session.home.work, 'notifications.toml'),
      toml('door', bell) + toml('notes', join(pictures, 'notes.png')))

    assert.deepEqual(await invoke(main, 'show_toast', { title: 'Door', message: 'Ding', imagePath: bell }), { value: null })
    const label = await waitUntil(() => session.program.output.match(/Creating individual toast window '(toast_\d+)': Door - Ding/)?.[1],
      'the toast window')
    const toast = await session.pageByLabel(label)
    await waitUntil(() => toast.evaluate(() => {
      const img = document.querySelector('.toast-image img')
      return Boolean(img && img.complete && img.naturalWidth === 128)
    }), 'the profile image in the toast')
    const shot = await toast.screenshot()

    assert.equal(await loads(toast, bell), true)
    assert.equal(await loads(toast, join(pictures, 'unnamed.png')), false, 'a path no profile names')
    assert.equal(await loads(toast, join(pictures, 'notes.png')), false, 'a named file that is no image')
    // (Not path.join, which would resolve the "..".)
    assert.equal(await loads(toast, `${pictures}/sub/../door bell.png`), false, 'a path with ..')
    assert.equal(await loads(toast, '/etc/passwd'), false)
    // A page cannot read the bytes with a script.
    const fetched = await toast.evaluate((p) =>
      fetch(window.__BELVARRO__.convertFileSrc(p, 'asset')).then(() => 'read', () => 'refused'), bell)
    assert.equal(fetched, 'refused')
    // Only toast windows load local images: not the main window, even for a named one, and even
    // though the toast has just loaded it in the renderer the two pages share.
    assert.equal(await loads(main, bell), false, 'the main window')
    assert.ok(logHas('Refused local image'))
    const shots = join(root, 'build/test-results/screenshots')
    mkdirSync(shots, { recursive: true })
    writeFileSync(join(shots, 'e2e-toast-profile-image.png'), shot)
  })
})

describe('countdown window in the real program', () => {
  it('opens once, refuses a second request, cancels, and a confirmed action ends in the stand-in', async () => {
    assert.deepEqual(await invoke(main, 'show_countdown_window', { action: 'lock', duration: 30 }), { value: null })
    let countdown = await session.pageByLabel('countdown')
    assert.equal(new URL(countdown.url()).search, '?action=lock&duration=30')
    assert.ok(logHas('Opening countdown window for action: lock (30s)'))

    const second = await invoke(main, 'show_countdown_window', { action: 'restart', duration: 10 })
    assert.match(second.error ?? '', /^Failed to create countdown window: /)
    assert.equal(countdown.isClosed(), false)

    await clickButton(countdown, 'Cancel')
    await waitUntil(() => countdown.isClosed(), 'the cancelled countdown to close')
    const logs = await invoke(main, 'get_logs', {})
    assert.ok(logs.value.includes('Action cancelled: lock'), JSON.stringify(logs))
    assert.equal(existsSync(session.record), false, 'a cancelled action ran')

    // An action text with query syntax in it reaches the page as one value and adds no key.
    const odd = 'x#y&duration=1 \u00e9'
    assert.deepEqual(await invoke(main, 'show_countdown_window', { action: odd, duration: 30 }), { value: null })
    countdown = await session.pageByLabel('countdown')
    const query = new URL(countdown.url()).searchParams
    assert.deepEqual([...query.keys()], ['action', 'duration'])
    assert.equal(query.get('action'), odd)
    assert.equal(query.get('duration'), '30')
    await clickButton(countdown, 'Cancel')
    await waitUntil(() => countdown.isClosed(), 'the odd countdown to close')
    const oddLogs = await invoke(main, 'get_logs', {})
    assert.ok(oddLogs.value.includes(`Action cancelled: ${odd}`), JSON.stringify(oddLogs))
    assert.equal(existsSync(session.record), false, 'a cancelled action ran')

    assert.deepEqual(await invoke(main, 'show_countdown_window', { action: 'lock', duration: 30 }), { value: null })
    countdown = await session.pageByLabel('countdown')
    await clickButton(countdown, 'Execute Now')
    await waitUntil(() => countdown.isClosed(), 'the confirmed countdown to close')
    await waitUntil(() => existsSync(session.record) && readFileSync(session.record, 'utf8') === 'loginctl lock-session\n', 'the lock stand-in to run')
    assert.ok(logHas('Executing lock command'))
  })
})

// The label of the toast built for `title`, from the program's creation line.
async function labelOfToast(title) {
  const pattern = new RegExp(`Creating individual toast window '(toast_\\d+)': ${title} - `)
  return waitUntil(() => session.program.output.match(pattern)?.[1], `the toast "${title}" to be built`)
}

// The labels of the spare toast windows whose page is up.
async function spareLabels(of = session) {
  const out = []
  for (const page of of.program.pages()) {
    if (page.isClosed() || new URL(page.url()).pathname !== '/prepared-toast') continue
    const label = await page.evaluate(() => window.__BELVARRO__?.label).catch(() => undefined)
    if (label !== undefined) out.push(label)
  }
  return out
}

const openToastPages = () => session.program.pages().filter((p) => !p.isClosed() && new URL(p.url()).pathname === '/toast')

describe('what the toast and countdown pages may call', () => {
  it('a toast page is answered its size report and refused every other program command', async () => {
    assert.deepEqual(await invoke(main, 'show_toast', { title: 'Rights', message: 'check', imagePath: null }), { value: null })
    const label = await labelOfToast('Rights')
    const toast = await session.pageByLabel(label)
    const actionsBefore = existsSync(session.record) ? readFileSync(session.record, 'utf8') : ''
    // Other tests of this session may have written profiles already: what counts is that nothing changes.
    const profilesFile = join(session.home.work, 'notifications.toml')
    const profilesBefore = existsSync(profilesFile) ? readFileSync(profilesFile, 'utf8') : null
    for (const [key, args] of [
      ['get_config', {}],
      ['update_config', { config: {} }],
      ['update_app_settings', { settings: { autoStart: true, startMinimized: false, minimizeToTray: false, masterVolume: 1, countdownDuration: 10 } }],
      ['confirm_action', { action: 'lock' }],
      ['create_notification_profile', { profile: { name: 'x', title: 't', message: 'm', sound_path: '/etc/shadow' } }],
      ['show_countdown_window', { action: 'lock', duration: 1 }],
      ['show_toast', { title: 'again', message: 'm', imagePath: null }],
      ['get_logs', {}],
    ]) {
      assert.deepEqual(await invoke(toast, key, args), { error: `Command ${key} not allowed by ACL` }, key)
    }
    assert.equal(existsSync(join(session.home.configHome, 'autostart')), false)
    assert.equal(existsSync(profilesFile) ? readFileSync(profilesFile, 'utf8') : null, profilesBefore)

    // A size far beyond the screen is limited to it, and every window goes on answering.
    assert.deepEqual(await invoke(toast, 'report_toast_size', { windowLabel: label, width: 1e12, height: 1e12 }), { value: null })
    await waitUntil(() => new RegExp(`Toast '${label}' size \\S+ is larger than its screen, limited to 1280x800`).test(session.program.output),
      'the size to be limited')
    assert.ok('value' in await invoke(main, 'get_connection_status'))
    assert.deepEqual(await invoke(toast, 'report_toast_size', { windowLabel: label, width: 400, height: 100 }), { value: null })
    assert.equal(existsSync(session.record) ? readFileSync(session.record, 'utf8') : '', actionsBefore, 'an action ran')
  })

  it('the countdown page is refused every program command but confirm and cancel', async () => {
    assert.deepEqual(await invoke(main, 'show_countdown_window', { action: 'lock', duration: 3600 }), { value: null })
    const countdown = await session.pageByLabel('countdown')
    for (const [key, args] of [
      ['get_config', {}],
      ['send_trigger', { trigger: 'user_active' }],
      ['show_notification', { title: 't', message: 'm', volume: 1, muted: true }],
      ['report_toast_size', { windowLabel: 'countdown', width: 10, height: 10 }],
      ['delete_notification_profile', { name: 'x' }],
    ]) {
      assert.deepEqual(await invoke(countdown, key, args), { error: `Command ${key} not allowed by ACL` }, key)
    }
    await clickButton(countdown, 'Cancel')
    await waitUntil(() => countdown.isClosed(), 'the countdown to close')
  })
})

describe('spare toast windows', () => {
  // The labels of the creation lines that match `pattern`, in the order they were built.
  const labelsBuilt = (pattern) => [...session.program.output.matchAll(pattern)].map((m) => m[1])

  it('a toast is shown in a spare window, and one asked for while none is left is built anew', async () => {
    await waitUntil(() => openToastPages().length === 0, 'the earlier toasts to close')

    // Long after start-up: the spares are up.
    assert.deepEqual(await invoke(main, 'show_toast', { title: 'Spare', message: 'ready', imagePath: null }), { value: null })
    const spareLabel = await labelOfToast('Spare')
    await waitUntil(() => logHas(`Toast '${spareLabel}' takes a spare window`) || logHas(`building '${spareLabel}' anew`),
      'the toast to find its window')
    assert.ok(logHas(`Toast '${spareLabel}' takes a spare window`), 'a spare was ready')
    const spare = await session.pageByLabel(spareLabel)
    assert.equal(new URL(spare.url()).pathname + new URL(spare.url()).search, '/toast?title=Spare&message=ready&image=icons/128x128.png')
    assert.equal(await spare.getByTestId('toast-title').innerText(), 'Spare')
    await waitForPosition(spare, { x: toastX, y: slotY(0) }, 'the toast in a spare window')
    await waitUntil(() => spare.isClosed(), 'the spare toast to close by itself')
    await waitUntil(() => logHas(`Removed manually closed toast '${spareLabel}', 0 toasts remaining`), 'its removal')

    // Six at once, with two spares: at least one of them finds none left and is built anew. Which
    // one depends on when the page's calls reach the program (each is read between window builds on
    // the UI thread): on a loaded machine the first toast can end, and a spare be refilled, before
    // the sixth is asked for. A round in which every toast still found a spare is tried again.
    // Five fit on screen; the sixth is built only once one of them has closed, so the toast looked
    // at below is one of the first five, which are all still open when they have their windows.
    const builtAnew = (label) => logHas(`No spare toast window is left, building '${label}' anew`)
    let burst
    let anew = []
    for (let round = 0; round < 3 && anew.length === 0; round++) {
      await waitUntil(() => openToastPages().length === 0, 'the earlier toasts to close')
      const replies = await main.evaluate((round) => Promise.all(Array.from({ length: 6 }, (_, i) =>
        window.__BELVARRO__.invoke('show_toast', { title: `Burst ${round}${i}`, message: 'm', imagePath: null })
          .then(() => 'ok', (e) => String(e)))), round)
      assert.deepEqual(replies, Array(6).fill('ok'))
      // The first five built, each in a spare or anew.
      const found = (label) => logHas(`Toast '${label}' takes a spare window`) || builtAnew(label)
      burst = await waitUntil(() => {
        const labels = labelsBuilt(new RegExp(`Creating individual toast window '(toast_\\d+)': Burst ${round}\\d - m`, 'g')).slice(0, 5)
        return labels.length === 5 && labels.every(found) ? labels : undefined
      }, 'the first five toasts to find their windows', 15000)
      anew = burst.filter(builtAnew)
    }
    assert.ok(anew.length > 0, `a toast of the burst was built anew (built: ${burst})`)

    // Built anew, it is the same toast: its address, its content, its place in the stack, its end.
    const lateLabel = anew[anew.length - 1]
    const late = await session.pageByLabel(lateLabel)
    const title = await late.getByTestId('toast-title').innerText()
    assert.match(title, /^Burst \d\d$/)
    assert.equal(new URL(late.url()).search, `?title=${encodeURIComponent(title)}&message=m&image=icons/128x128.png`)
    await waitUntil(() => logHas(`Toast '${lateLabel}' reporting desired size: 400x100`), 'its size report')
    const index = Number(session.program.output.match(new RegExp(`Positioning toast '${lateLabel}' at \\(\\d+, \\d+\\) on monitor 1280x800 \\(scale: 1, taskbar: 40px, stack index: (\\d)\\)`))?.[1])
    assert.ok(index >= 0 && index <= 4, `stack index ${index}`)
    await waitUntil(() => late.isClosed(), 'the toast built anew to close by itself', 15000)
    await waitUntil(() => logHas(`Removed manually closed toast '${lateLabel}'`), 'its removal')
    assert.ok(logHas(`Auto-closed toast window '${lateLabel}'`))
    // The sixth, which waited for a place, found a window too.
    const round = title.slice('Burst '.length, -1)
    await waitUntil(() => {
      const labels = labelsBuilt(new RegExp(`Creating individual toast window '(toast_\\d+)': Burst ${round}\\d - m`, 'g'))
      return labels.length === 6 && labels.every((label) => logHas(`Toast '${label}' takes a spare window`) || builtAnew(label))
    }, 'the sixth toast to find its window', 15000)
  })
})

describe('spare toast windows built after a toast has gone', () => {
  // The web engine keeps a closed page's injected scripts for the next page its renderer makes,
  // unless they are removed first: the spare built after a close then ran the closed toast's
  // bridge too, took its label, and the toast shown in it was refused as "not an open toast".
  it('each toast shown in turn, each closed by a click, reports under its own label and is shown', async () => {
    await waitUntil(() => openToastPages().length === 0, 'the earlier toasts to close')
    const labels = []
    for (let i = 0; i < 5; i++) {
      const title = `Turn ${i}`
      assert.deepEqual(await invoke(main, 'show_toast', { title, message: 'one at a time', imagePath: null }), { value: null })
      const label = await labelOfToast(title)
      labels.push(label)
      await waitUntil(() => logHas(`Positioning toast '${label}' at`) || logHas(`Refused size report for '`),
        `${label} to be placed`, 8000)
      const toast = await session.pageByLabel(label)
      assert.equal(await toast.evaluate(() => window.__BELVARRO__.label), label)
      await toast.mouse.click(50, 50).catch(() => {})
      await waitUntil(() => logHas(`Removed manually closed toast '${label}'`), `${label} to be removed`)
      // Its replacement spare is up before the next toast asks for one.
      await waitUntil(async () => (await spareLabels()).length >= 2, 'two spares again', 10000)
    }
    assert.ok(!logHas('Refused size report for'), 'no toast was refused its size report')
    assert.ok(!logHas('Cannot redefine property'), 'no page ran a second bridge')
    assert.deepEqual((await spareLabels()).filter((l) => !l.startsWith('toast_spare_')), [])
    for (const label of labels) assert.ok(logHas(`Positioning toast '${label}' at`), `${label} was shown`)
  })
})

describe('the theme a toast shows', () => {
  const LIGHT_CARD = 'rgb(249, 250, 251)'

  // The main window's theme chooser, clicked as a user does: its button, then the option.
  async function chooseTheme(name) {
    await clickElement(main, '.ui-theme-toggle-trigger')
    await clickElement(main, '.ui-theme-toggle-option', name)
    await waitUntil(() => main.evaluate((n) => localStorage.getItem('quorvel-ui-theme') === n.toLowerCase(), name),
      `the ${name} choice to be stored`)
  }

  // A real mouse click in the middle of the first element of `selector` (whose text is `text`).
  async function clickElement(page, selector, text) {
    const box = await waitUntil(() => page.evaluate(([sel, t]) => {
      const el = [...document.querySelectorAll(sel)].find((e) => t === null || e.textContent.trim() === t)
      const r = el?.getBoundingClientRect()
      return r && r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : undefined
    }, [selector, text ?? null]), `${selector} ${text ?? ''}`)
    await page.mouse.click(box.x, box.y)
  }

  const looks = (toast) => toast.evaluate(() => ({
    dark: document.documentElement.classList.contains('dark'),
    theme: document.documentElement.getAttribute('data-theme'),
    card: getComputedStyle(document.querySelector('.single-toast')).backgroundColor,
  }))

  // A spare is loaded long before its toast: the chooser may have been used in between.
  it('a toast in a spare window shows the theme chosen after the spare was loaded', async () => {
    await waitUntil(() => openToastPages().length === 0, 'the earlier toasts to close')
    await waitUntil(async () => (await spareLabels()).length >= 2, 'two spares')
    await chooseTheme('Light')
    let darkCard
    for (const [i, name] of ['Dark', 'Light', 'Dark'].entries()) {
      // Both spares were loaded under the theme before this one.
      await waitUntil(async () => (await spareLabels()).length >= 2, 'two spares loaded under the old theme', 10000)
      await chooseTheme(name)
      const title = `Theme ${i}`
      assert.deepEqual(await invoke(main, 'show_toast', { title, message: name, imagePath: null }), { value: null })
      const label = await labelOfToast(title)
      await waitUntil(() => logHas(`Toast '${label}' takes a spare window`) || logHas(`building '${label}' anew`),
        `${label} to find its window`)
      assert.ok(logHas(`Toast '${label}' takes a spare window`), `${label} was shown in a spare`)
      const toast = await session.pageByLabel(label)
      await waitUntil(() => logHas(`Positioning toast '${label}' at`), `${label} to be shown`)
      const seen = await looks(toast)
      if (name === 'Dark') {
        assert.equal(seen.dark, true, `${label}: ${JSON.stringify(seen)}`)
        assert.equal(seen.theme, 'dark')
        assert.notEqual(seen.card, LIGHT_CARD)
        if (darkCard) assert.equal(seen.card, darkCard)
        darkCard = seen.card
      } else {
        assert.deepEqual(seen, { dark: false, theme: 'light', card: LIGHT_CARD }, label)
      }
      await toast.mouse.click(50, 50).catch(() => {})
      await waitUntil(() => logHas(`Removed manually closed toast '${label}'`), `${label} to be removed`)
    }
    await chooseTheme('System')
  })
})

describe('the taskbar under a window manager', () => {
  let managed
  before(async () => {
    managed = await Session.start({ windowManager: true })
  })
  after(async () => {
    await managed?.stop()
  })

  // What a panel reads: the window manager's list of the windows it manages, and each one's state.
  const xprop = (...args) => execFileSync('xprop', args, { env: managed.program.xenv }).toString()
  const skipsTaskbar = (id) => /_NET_WM_STATE_SKIP_TASKBAR/.test(xprop('-id', id, '_NET_WM_STATE'))
  const listed = (id) => (xprop('-root', '_NET_CLIENT_LIST').match(/0x[0-9a-f]+/g) ?? []).map((h) => String(parseInt(h, 16)))
    .includes(id) && !skipsTaskbar(id)
  const shownNamed = (name) => managed.program.windowIds('--all', '--onlyvisible', '--pid', String(managed.program.process.pid),
    '--name', `^${name}$`)

  it('lists the main window and the countdown, and neither the splash nor any toast, spare or new', async () => {
    const { program } = managed
    const main = managed.main
    assert.equal(listed(await program.mainWindowId()), true, 'the main window')

    // The splash lets the mouse through, which on X11 takes it out of the window manager's hands.
    assert.deepEqual(await invoke(main, 'show_splash_window'), { value: null })
    const [splash] = await waitUntil(() => shownNamed('Loading\\.\\.\\.'), 'the splash on screen')
    assert.equal(listed(splash), false, 'the splash')
    assert.deepEqual(await invoke(main, 'show_window'), { value: null })

    assert.deepEqual(await invoke(main, 'show_countdown_window', { action: 'lock', duration: 3600 }), { value: null })
    const countdown = await waitUntil(() => shownNamed('Action Countdown').find(listed), 'the countdown listed')
    assert.equal(skipsTaskbar(countdown), false, 'the countdown')
    await clickButton(await managed.pageByLabel('countdown'), 'Cancel')
    await waitUntil(() => shownNamed('Action Countdown').length === 0, 'the countdown to close')

    // Five at once with two spares: some are shown in spares, the others in windows built anew.
    // Each toast window is looked at while it is on screen (each closes after five seconds).
    await waitUntil(async () => (await spareLabels(managed)).length >= 2, 'two spares')
    const replies = await main.evaluate(() => Promise.all(Array.from({ length: 5 }, (_, i) =>
      window.__BELVARRO__.invoke('show_toast', { title: `Listed ${i}`, message: 'm', imagePath: null })
        .then(() => 'ok', (e) => String(e)))))
    assert.deepEqual(replies, Array(5).fill('ok'))
    const seen = new Map()
    await waitUntil(() => {
      for (const id of shownNamed('Notification')) {
        if (!seen.has(id)) seen.set(id, { skipsTaskbar: skipsTaskbar(id), listed: listed(id) })
      }
      return seen.size >= 5
    }, 'five toast windows on screen', 15000)
    for (const [id, state] of seen) assert.deepEqual(state, { skipsTaskbar: true, listed: false }, `toast window ${id}`)
    const labels = [...program.output.matchAll(/Creating individual toast window '(toast_\d+)': Listed \d - m/g)].map((m) => m[1])
    assert.equal(labels.length, 5)
    assert.ok(labels.some((l) => program.has(`Toast '${l}' takes a spare window`)), 'a toast was shown in a spare')
    assert.ok(labels.some((l) => program.has(`building '${l}' anew`)), 'a toast was built anew')
  })
})

describe('a flood of toasts', () => {
  it('keeps the toast windows at the bound and the main page answering', async () => {
    // Earlier toasts have gone: the flood starts on an empty screen.
    await waitUntil(() => openToastPages().length === 0, 'the earlier toasts to close')
    const presses = 300
    const replies = await main.evaluate((n) => Promise.all(Array.from({ length: n }, (_, i) =>
      window.__BELVARRO__.invoke('show_toast', { title: `Flood ${i}`, message: 'm', imagePath: null })
        .then(() => 'ok', (e) => String(e)))), presses)
    assert.deepEqual(replies.filter((r) => r !== 'ok'), [])

    // The presses reach the program in no fixed order; what is fixed is how many are built.
    const built = () => (session.program.output.match(/Creating individual toast window 'toast_\d+': Flood \d+ - m/g) ?? []).length
    const dropped = () => (session.program.output.match(/Too many toasts waiting, dropped the oldest: Flood \d+ - m/g) ?? []).length

    // Until a waiting toast has taken the place of one that closed, the main page answers and the
    // number of toast windows stays at the bound.
    let most = 0
    await waitUntil(async () => {
      most = Math.max(most, openToastPages().length)
      assert.ok('value' in await invoke(main, 'get_connection_status'))
      return built() > 5
    }, 'a waiting toast to be shown')
    assert.ok(most <= 5, `${most} toast windows at once`)
    // Five go up at once and ten may wait; the others gave way, each with its log line.
    assert.ok(dropped() >= 1 && dropped() <= presses - 15, `${dropped()} dropped`)
    assert.ok(built() + dropped() <= presses)
  })
})

describe('toast windows on a scaled screen', () => {
  let scaled
  before(async () => {
    scaled = await Session.start({ scaleFactor: 1.5 })
  })
  after(async () => {
    await scaled?.stop()
  })

  it('places the toast in physical pixels from the logical formula', async () => {
    assert.deepEqual(await invoke(scaled.main, 'show_toast', { title: 'Scaled', message: 'toast', imagePath: null }), { value: null })
    await scaled.pageByLabel('toast_0')
    // Logical: x = 1280 / 1.5 - 400 - 20, y = 800 / 1.5 - 40 - 10 - 100; physical = logical x 1.5.
    const expected = { x: 650, y: 575, width: 600, height: 150 }
    let seen
    await waitUntil(() => {
      seen = scaled.toastGeometries()
      return JSON.stringify(seen) === JSON.stringify([expected])
    }, `the scaled toast at ${JSON.stringify(expected)}`, 4000).catch((error) => {
      throw new Error(`${error.message}; seen ${JSON.stringify(seen)}`)
    })
    assert.ok(scaled.logHas('Taskbar height detected: 60px physical, 40px logical (scale: 1.5)'))
  })
})
