// Browser-test support: the built front end served the way the shell serves it, a real Chromium,
// and the mock page bridge injected into every page before its scripts run.
import { after, before } from 'node:test'
import http from 'node:http'
import fs from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { installMockBridge } from '../src/testing/mock-bridge.js'
import { checkVisibilityPolyfill, connectOverCdp, reservePort } from '../../tests/support/cdp.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
export const distDir = path.resolve(here, '..', 'dist')
export const shotsDir = path.resolve(here, '..', 'test-results', 'screenshots')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
}

async function readFile(key) {
  const file = path.join(distDir, key)
  if (!file.startsWith(distDir + path.sep)) return null
  try {
    const stat = await fs.stat(file)
    return stat.isFile() ? { file, body: await fs.readFile(file) } : null
  } catch {
    return null
  }
}

// The shell's lookup: the path as key, then with ".html", then with "/index.html", else the entry page.
export async function lookup(urlPath) {
  let p = decodeURIComponent(urlPath.split(/[?#]/)[0])
  if (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1)
  const key = p === '/' || p === '' ? '/index.html' : p
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
    const found = await readFile(candidate)
    if (found) return found
  }
  return null
}

export async function startServer() {
  try {
    await fs.access(path.join(distDir, 'index.html'))
  } catch {
    throw new Error(`No built front end in ${distDir}: run "npx vite build" in ui/ first`)
  }
  const server = http.createServer(async (req, res) => {
    const found = await lookup(req.url || '/')
    if (!found) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(found.file)] || 'application/octet-stream' })
    res.end(found.body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.BELVARRO_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

export const DEFAULT_REPLIES = {
  get_system_accent_color: { value: '#0078d4' },
  get_app_settings: {
    value: { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 100, countdownDuration: 10 },
  },
  get_config: {
    value: {
      homeassistant: { url: null, access_token: null },
      mqtt: { broker: 'homeassistant.local', port: 1883, username: null, password: null },
      triggers: { monitor_idle: true, idle_timeout: 300, monitor_screen_lock: true },
      actions: {
        allow_shutdown: true,
        allow_restart: true,
        allow_lock: true,
        allow_sleep: true,
        confirm_shutdown: true,
        confirm_restart: true,
      },
    },
  },
  get_connection_status: { value: { connected: false, message: 'Connecting...' } },
  get_logs: { value: [] },
  get_notification_profiles: { value: [] },
  'plugin:app|version': { value: '0.1.3' },
}

// Injects the mock bridge into every page of the context, before any page script runs. Each
// page gets its own recorder (window.__BELVARRO_MOCK__); `label` may be a map from route to label.
// Pages of the routes in `spares` are spare windows, waiting to be handed their content (adopt).
export async function injectBridge(context, { label = 'main', replies = {}, spares = [] } = {}) {
  const options = { replies: { ...DEFAULT_REPLIES, ...replies } }
  const labels = typeof label === 'string' ? { '': label } : label
  await context.addInitScript({
    content: `(() => {
      const labels = ${JSON.stringify(labels)};
      const route = location.pathname.replace(/^\\//, '');
      const label = labels[route] ?? labels[''] ?? 'main';
      const prepared = ${JSON.stringify(spares)}.includes(route);
      (${installMockBridge.toString()})(window, Object.assign(${JSON.stringify(options)}, { label, prepared }));
    })()`,
  })
}

export async function newContext(browser, { colorScheme = 'dark', viewport = { width: 900, height: 700 } } = {}) {
  return browser.newContext({ colorScheme, viewport })
}

export function calls(page) {
  return page.evaluate(() => window.__BELVARRO_MOCK__.calls)
}

export function keys(page) {
  return page.evaluate(() =>
    window.__BELVARRO_MOCK__.calls.map((c) =>
      c.key === 'plugin:event|listen' ? `listen:${c.args.event}` : c.key === 'plugin:event|unlisten' ? `unlisten:${c.args.event}` : c.key,
    ),
  )
}

export async function waitForCall(page, key, count = 1) {
  await page.waitForFunction(
    ([k, n]) => window.__BELVARRO_MOCK__.calls.filter((c) => c.key === k).length >= n,
    [key, count],
  )
}

// Polls `probe` until it holds; the bound only keeps a broken build from hanging the run.
export async function until(probe, bound = 30000) {
  const end = Date.now() + bound
  while (!(await probe()) && Date.now() < end) await new Promise((r) => setTimeout(r, 50))
}

// Waits until the page is still: no finite animation or transition runs (endless ones, such as a
// spinner, never end), then two frames so that the last styles are painted.
export async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'
    || a.effect?.getComputedTiming().iterations === Infinity))
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
}

export async function screenshot(page, name) {
  await fs.mkdir(shotsDir, { recursive: true })
  const file = path.join(shotsDir, `${name}.png`)
  await page.screenshot({ path: file })
  return file
}

// WCAG relative-luminance contrast of two "rgb(r, g, b)" colours.
export function contrast(a, b) {
  const lum = (text) => {
    const [r, g, bl] = text.match(/[\d.]+/g).slice(0, 3).map(Number)
    const ch = (c) => {
      const s = c / 255
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    }
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(bl)
  }
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

// Fake timers that move only when the test says so (the page's clock starts paused).
export async function pausedClock(page) {
  const start = new Date('2026-01-05T10:00:00Z')
  await page.clock.install({ time: start })
  await page.clock.pauseAt(new Date(start.getTime() + 1000))
}

// The set-up most browser test files share: the built front end served the way the shell serves
// it and one Chromium, both for the whole file. `context` makes a context with the mock bridge
// (and a theme the user chose earlier, when given); `page` loads a path of the front end in it,
// its timers paused first with `clock` and `ready` the bridge call to wait for; `open` does both.
export function browserFixture() {
  const fixture = {
    server: undefined,
    browser: undefined,
    async context({ label = 'main', replies, theme, colorScheme, viewport } = {}) {
      const context = await newContext(fixture.browser, { colorScheme, viewport })
      if (theme) await context.addInitScript((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
      await injectBridge(context, { label, replies })
      return context
    },
    async page(context, urlPath, { viewport, clock = false, ready } = {}) {
      const page = await context.newPage()
      if (viewport) await page.setViewportSize(viewport)
      if (clock) await pausedClock(page)
      await page.goto(`${fixture.server.origin}${urlPath}`)
      if (ready) await waitForCall(page, ready)
      return page
    },
    async open(urlPath, { clock, ready, ...options } = {}) {
      const context = await fixture.context(options)
      return { context, page: await fixture.page(context, urlPath, { clock, ready }) }
    },
  }
  before(async () => {
    fixture.server = await startServer()
    fixture.browser = await launchBrowser()
  })
  after(async () => {
    await fixture.browser?.close()
    await fixture.server?.close()
  })
  return fixture
}

// --- Chromium 102: the program's own engine (Qt WebEngine 6.4), driven over DevTools ---------

import { spawn, execFile } from 'node:child_process'
import zlib from 'node:zlib'
import { promisify } from 'node:util'

const hostSource = path.join(here, 'qt-host', 'host.cpp')
const hostBinary = path.resolve(here, '..', 'test-results', 'qt-host', 'belvarro-qt-host')

async function buildQtHost() {
  const [src, bin] = await Promise.all([fs.stat(hostSource), fs.stat(hostBinary).catch(() => null)])
  if (bin && bin.mtimeMs >= src.mtimeMs) return hostBinary
  await fs.mkdir(path.dirname(hostBinary), { recursive: true })
  const run = promisify(execFile)
  const { stdout: flags } = await run('pkg-config', ['--cflags', '--libs', 'Qt6WebEngineWidgets', 'Qt6Widgets'])
  await run('g++', ['-std=c++17', '-fPIC', '-O1', hostSource, ...flags.trim().split(/\s+/), '-o', hostBinary])
  return hostBinary
}

// Starts the Qt WebEngine host and connects to its one page. Qt WebEngine cannot open further
// pages over DevTools, so tests navigate that page.
export async function launchQtEngine({ width = 900, height = 700 } = {}) {
  const binary = await buildQtHost()
  const port = await reservePort()
  const runtime = await fs.mkdtemp(path.join((await import('node:os')).tmpdir(), 'belvarro-qt-'))
  const child = spawn(binary, ['about:blank', String(width), String(height)], {
    env: {
      ...process.env,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QT_QPA_PLATFORM: 'offscreen',
      XDG_RUNTIME_DIR: runtime,
      HOME: runtime,
    },
    // Its standard error says where its DevTools server listens.
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let output = ''
  child.stderr.on('data', (chunk) => { output += chunk })
  const exited = new Promise((resolve) => child.once('exit', resolve))
  let browser
  try {
    browser = await connectOverCdp(port, { child, output: () => output, what: 'the Qt WebEngine host' })
  } catch (error) {
    child.kill()
    await exited
    await fs.rm(runtime, { recursive: true, force: true })
    throw error
  }
  const context = browser.contexts()[0]
  await context.addInitScript(checkVisibilityPolyfill)
  const page = context.pages()[0]
  return {
    browser,
    context,
    page,
    async close() {
      await browser.close().catch(() => {})
      child.kill()
      await exited
      await fs.rm(runtime, { recursive: true, force: true })
    },
  }
}

// A small PNG reader (8-bit RGB/RGBA, as screenshots are), enough to compare two screenshots.
export function decodePng(buffer) {
  let offset = 8
  let width = 0
  let height = 0
  let channels = 4
  const idat = []
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset)
    const type = buffer.toString('ascii', offset + 4, offset + 8)
    const data = buffer.subarray(offset + 8, offset + 8 + length)
    if (type === 'IHDR') {
      width = data.readUInt32BE(0)
      height = data.readUInt32BE(4)
      if (data[8] !== 8) throw new Error('only 8-bit PNG screenshots are supported')
      channels = { 2: 3, 6: 4 }[data[9]]
      if (!channels) throw new Error(`unsupported PNG colour type ${data[9]}`)
    } else if (type === 'IDAT') idat.push(data)
    offset += 12 + length
  }
  const raw = zlib.inflateSync(Buffer.concat(idat))
  const stride = width * channels
  const out = Buffer.alloc(width * height * 4)
  let prev = Buffer.alloc(stride)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)))
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? line[x - channels] : 0
      const b = prev[x]
      const c = x >= channels ? prev[x - channels] : 0
      let add = 0
      if (filter === 1) add = a
      else if (filter === 2) add = b
      else if (filter === 3) add = (a + b) >> 1
      else if (filter === 4) {
        const p = a + b - c
        const pa = Math.abs(p - a)
        const pb = Math.abs(p - b)
        const pc = Math.abs(p - c)
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c
      }
      line[x] = (line[x] + add) & 0xff
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 4; k++) out[(y * width + x) * 4 + k] = k < channels ? line[x * channels + k] : 255
    }
    prev = line
  }
  return { width, height, data: out }
}

// Share of pixels whose colour differs by more than `tolerance` in some channel.
export function pixelDifference(a, b, tolerance = 48) {
  if (a.width !== b.width || a.height !== b.height) return 1
  let differing = 0
  for (let i = 0; i < a.data.length; i += 4) {
    for (let k = 0; k < 3; k++) {
      if (Math.abs(a.data[i + k] - b.data[i + k]) > tolerance) {
        differing++
        break
      }
    }
  }
  return differing / (a.width * a.height)
}

// --- Reading the page as a person does ----------------------------------------------------------

// Every visible text of the page whose contrast with what is painted under it falls short of
// WCAG AA: 4.5:1, or 3:1 for large text (24px, or 18.66px bold) and for icons. The colours are
// the computed ones; the background is what the engine paints at the text's place (all
// elements under it, pointer-transparent ones included), alpha and opacity composited. Disabled
// controls are exempt, as WCAG exempts inactive components. Runs in Chromium 102 as well.
export async function lowContrastTexts(page) {
  // Measured once every transition and finite animation (a dialog fading in) has ended; a width
  // transition (the countdown's bar, moving every second) changes no colour.
  await page.waitForFunction(() =>
    document.getAnimations().every(
      (a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity || a.transitionProperty === 'width',
    ),
  )
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/)
      if (!m) return null
      const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
      return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 }
    }
    const over = (top, bottom) => {
      const a = top.a + bottom.a * (1 - top.a)
      if (a === 0) return { r: 0, g: 0, b: 0, a: 0 }
      const ch = (k) => (top[k] * top.a + bottom[k] * bottom.a * (1 - top.a)) / a
      return { r: ch('r'), g: ch('g'), b: ch('b'), a }
    }
    const lum = (c) => {
      const f = (v) => {
        const s = v / 255
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
      }
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b)
    }
    const ratio = (x, y) => {
      const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p)
      return (hi + 0.05) / (lo + 0.05)
    }
    const opacityOf = (el) => {
      let o = 1
      for (let n = el; n && n.nodeType === 1; n = n.parentElement) o *= Number(getComputedStyle(n).opacity)
      return o
    }
    // While a modal dialog is open, what lies under its backdrop is out of reach, not read.
    const modal = document.querySelector('[role="dialog"][aria-modal="true"]')
    const inactive = (el) =>
      Boolean(el.closest(':disabled, [aria-disabled="true"], .slider-disabled, .ui-toggle--disabled, [aria-hidden="true"]')) ||
      Boolean(modal && !modal.contains(el))

    const reveal = document.createElement('style')
    reveal.textContent = '* { pointer-events: auto !important }'
    document.head.append(reveal)
    const pageBase = parse(getComputedStyle(document.documentElement).getPropertyValue('--background').trim().startsWith('rgb')
      ? getComputedStyle(document.documentElement).getPropertyValue('--background')
      : 'rgb(255, 255, 255)')
    const failures = []
    // The middle of the glyphs themselves (a text's first line), not of its element's box.
    const glyphBox = (el) => {
      const text = [...el.childNodes].find((n) => n.nodeType === 3 && n.textContent.trim() !== '')
      if (!text) return el.getBoundingClientRect()
      const range = document.createRange()
      range.selectNodeContents(text)
      return [...range.getClientRects()].find((r) => r.width >= 1) ?? el.getBoundingClientRect()
    }
    const check = (el, colour, large, what) => {
      if (el.getClientRects().length === 0) return
      const box = glyphBox(el)
      if (box.width < 1 || box.height < 1) return
      if (box.bottom < 0 || box.top > window.innerHeight || box.right < 0 || box.left > window.innerWidth) return
      const x = Math.min(window.innerWidth - 1, Math.max(0, box.left + box.width / 2))
      const y = Math.min(window.innerHeight - 1, Math.max(0, box.top + box.height / 2))
      let background = { r: 0, g: 0, b: 0, a: 0 }
      for (const under of document.elementsFromPoint(x, y)) {
        if (under !== el && el.contains(under)) continue  // drawn above the text, not under it
        const bg = parse(getComputedStyle(under).backgroundColor)
        if (!bg || bg.a === 0) continue
        background = over(background, { ...bg, a: bg.a * opacityOf(under) })
        if (background.a >= 0.999) break
      }
      background = over(background, { ...pageBase, a: 1 })
      const fg = over({ ...colour, a: colour.a * opacityOf(el) }, background)
      const need = large ? 3 : 4.5
      const value = ratio(fg, background)
      if (value < need) {
        failures.push({
          what,
          text: (el.textContent || el.getAttribute('class') || '').trim().slice(0, 40),
          ratio: Math.round(value * 100) / 100,
          need,
          colour: getComputedStyle(el).color,
          background: `rgb(${Math.round(background.r)}, ${Math.round(background.g)}, ${Math.round(background.b)})`,
        })
      }
    }
    for (const el of document.body.querySelectorAll('*')) {
      const style = getComputedStyle(el)
      if (style.visibility !== 'visible' || inactive(el)) continue
      if (el.tagName.toLowerCase() === 'svg') {
        if (el.closest('button, a, .action-item-chevron') || el.classList.contains('lucide')) {
          check(el, parse(style.color), true, 'icon')
        }
        continue
      }
      const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '')
      const field = el.matches('input:not([type=range]), textarea') && el.value
      if (!ownText && !field) continue
      const size = Number.parseFloat(style.fontSize)
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700)
      check(el, parse(style.color), large, 'text')
    }
    reveal.remove()
    return failures
  })
}

// Where a slider's drawn track is, in page coordinates, so a test can point at a fraction of it.
export function trackBox(page, selector) {
  return page.evaluate((s) => {
    const track = document.querySelector(`${s} .slider-track`)
    if (!track) throw new Error(`no slider track under ${s}`)
    track.scrollIntoView({ block: 'center' })
    const r = track.getBoundingClientRect()
    return { x: r.left, y: r.top + r.height / 2, width: r.width }
  }, selector)
}

// --- Reading the page as keyboard and screen-reader users meet it ---------------------------

// Right after a navigation the Qt host's view takes a moment before key events reach the page:
// presses a key that nothing answers until the page sees it.
export async function keyboardReady(page) {
  await page.evaluate(() => document.addEventListener('keydown', () => (window.__keyboardReady = true), { once: true }))
  for (let i = 0; i < 50; i++) {
    await page.keyboard.press('Shift')
    if (await page.evaluate(() => window.__keyboardReady === true)) return
    await page.waitForTimeout(100)
  }
  throw new Error('key events do not reach the page')
}

// Chooses a tab of the main window with a real click at its place (Playwright's locators do not
// run in Chromium 102) and waits until its page has come in.
export async function clickTab(page, name) {
  const at = await page.evaluate((n) => {
    const tab = [...document.querySelectorAll('button[role="tab"]')].find((b) => b.textContent.trim() === n)
    const r = tab.getBoundingClientRect()
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }
  }, name)
  await page.mouse.click(at.x, at.y)
  await page.waitForFunction((n) => document.querySelector('.page-title')?.textContent.trim() === n, name)
  await settled(page) // the page's entrance transition
}

const axeSource = path.resolve(here, '..', 'node_modules', 'axe-core', 'axe.min.js')

// What axe-core finds on the page as it is now: one entry per rule broken, with the elements it
// names. `skip` lists rules left out.
export async function axeViolations(page, { skip = [] } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(await fs.readFile(axeSource, 'utf8'))
  return page.evaluate(
    (rules) =>
      window.axe
        .run(document, { rules: Object.fromEntries(rules.map((r) => [r, { enabled: false }])), resultTypes: ['violations'] })
        .then((r) => r.violations.map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }))),
    skip,
  )
}

// The accessibility tree the engine hands to screen readers, as the nodes it exposes (ignored
// ones left out, their children lifted): role, name, description, properties (focused, live,
// atomic...), children and `text`, the static text below the node in reading order; `focused`
// is the node with the focus.
export async function accessibilityTree(page) {
  const cdp = await page.context().newCDPSession(page)
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree')
    const byId = new Map(nodes.map((n) => [n.nodeId, n]))
    const exposed = (ids) => ids.flatMap((id) => {
      const n = byId.get(id)
      if (!n) return []
      return n.ignored ? exposed(n.childIds ?? []) : [id]
    })
    const out = new Map()
    const build = (id) => {
      if (out.has(id)) return out.get(id)
      const n = byId.get(id)
      const node = {
        role: n.role?.value ?? '',
        name: n.name?.value ?? '',
        description: n.description?.value ?? '',
        properties: Object.fromEntries((n.properties ?? []).map((p) => [p.name, p.value?.value])),
        children: [],
      }
      out.set(id, node)
      node.children = exposed(n.childIds ?? []).map(build)
      node.text = node.role === 'StaticText' ? node.name : node.children.map((c) => c.text).filter(Boolean).join(' ')
      return node
    }
    const roots = exposed(nodes.filter((n) => !n.parentId).map((n) => n.nodeId)).map(build)
    const all = []
    const walk = (node) => {
      all.push(node)
      node.children.forEach(walk)
    }
    roots.forEach(walk)
    // The document itself counts as focused too: the focus is on the innermost focused node.
    return { nodes: all, focused: all.filter((n) => n.properties.focused === true).at(-1) ?? null }
  } finally {
    await cdp.detach().catch(() => {})
  }
}

// Polls the accessibility tree until `probe` finds what it looks for (its answer is returned);
// gives up after `bound` ms saying what it waited for and what the tree held last.
export async function untilTree(page, what, probe, bound = 10000) {
  const end = Date.now() + bound
  let tree
  for (;;) {
    tree = await accessibilityTree(page)
    const found = probe(tree)
    if (found) return found
    if (Date.now() > end) break
    await new Promise((r) => setTimeout(r, 100))
  }
  const summary = tree.nodes.filter((n) => n.role !== 'StaticText' && n.role !== 'InlineTextBox').map((n) => `${n.role} "${n.name}"`).slice(0, 60)
  throw new Error(`gave up after ${bound} ms waiting for ${what}; focused: ${JSON.stringify(tree.focused && { role: tree.focused.role, name: tree.focused.name })}; tree: ${summary.join(', ')}`)
}
