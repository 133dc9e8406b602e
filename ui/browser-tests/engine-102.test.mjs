// The program's web views are Chromium 102 (Qt WebEngine 6.4). Each view is rendered there and in
// the current Chromium; colours the pages compute must come out equal, and screenshots must
// match. A page that leans on something Chromium 102 lacks (color-mix(), relative colours, dvb
// units) renders differently there and fails these tests.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs/promises'
import {
  decodePng,
  injectBridge,
  keyboardReady,
  launchBrowser,
  launchQtEngine,
  newContext,
  pixelDifference,
  settled,
  shotsDir,
  startServer,
} from './support.mjs'

const LABELS = { '': 'main', toast: 'toast_0', countdown: 'countdown' }
const REPLIES = {
  get_connection_status: { value: { connected: true, message: 'Connected to Home Assistant' } },
  get_logs: { value: ['Connected to Home Assistant!', 'Trigger sent: user_active'] },
  get_notification_profiles: {
    value: [
      { name: 'door', title: 'Ding Dong!', message: "Someone's at the door", sound_path: '/snd/door.wav', image_path: null, enabled: true, volume: 0.8, muted: false },
    ],
  },
}

const VIEWS = [
  { name: 'home', path: '/', viewport: { width: 900, height: 700 }, ready: 'show_window' },
  { name: 'notifications', path: '/', tab: 'Notifications', viewport: { width: 900, height: 700 }, ready: 'show_window' },
  { name: 'settings', path: '/', tab: 'Settings', viewport: { width: 900, height: 700 }, ready: 'show_window' },
  { name: 'countdown', path: '/countdown?action=restart&duration=30', viewport: { width: 1280, height: 800 }, ready: 'get_system_accent_color' },
  { name: 'toast', path: '/toast?title=Ding%20Dong!&message=Someone%27s%20at%20the%20door&image=icons%2F128x128.png', viewport: { width: 400, height: 100 }, ready: 'report_toast_size' },
]

// Custom properties the pages and the kit compute in script; both engines must agree on them.
const PROBED = [
  '--kesno-quorvel-50', '--kesno-quorvel-100', '--kesno-quorvel-200', '--kesno-quorvel-300', '--kesno-quorvel-400',
  '--kesno-quorvel-500', '--kesno-quorvel-600', '--kesno-quorvel-700', '--kesno-quorvel-800', '--kesno-quorvel-900',
  '--kesno-quorvel-950', '--background', '--card-background', '--color', '--card-background-hover',
  '--kesno-bg-secondary-darker-10', '--kesno-auth-header-background',
]

let server
let current
let qt

before(async () => {
  server = await startServer()
  current = await launchBrowser()
  qt = await launchQtEngine()
  await injectBridge(qt.context, { label: LABELS, replies: REPLIES })
  await qt.context.addInitScript(() => {
    // The two engines draw scroll bars differently; they are not what is compared here.
    document.addEventListener('DOMContentLoaded', () => {
      const style = document.createElement('style')
      style.textContent = '::-webkit-scrollbar { display: none }'
      document.head.append(style)
    })
  })
})

after(async () => {
  await qt?.close()
  await current?.close()
  await server?.close()
})

async function render(page, view, theme, extraCss) {
  await page.setViewportSize(view.viewport)
  await page.goto(`${server.origin}/blank-for-storage`)
  await page.evaluate((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
  await page.goto(`${server.origin}${view.path}`)
  await page.waitForFunction((k) => window.__BELVARRO_MOCK__?.calls.some((c) => c.key === k), view.ready)
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--accent-color') !== '')
  if (extraCss) await page.addStyleTag({ content: extraCss })
  if (view.tab) {
    // Playwright's own locator script does not run in Chromium 102's utility world: click in the page.
    await page.evaluate((tab) => [...document.querySelectorAll('button[role="tab"]')].find((b) => b.textContent.trim() === tab).click(), view.tab)
  }
  // Entrance transitions and the tab indicator's slide.
  await settled(page)
  const colours = await page.evaluate((names) => {
    const probe = document.createElement('div')
    document.body.append(probe)
    const out = {}
    for (const name of names) {
      probe.style.color = ''
      probe.style.color = `var(${name}, rgb(1, 2, 3))`
      out[name] = getComputedStyle(probe).color
    }
    probe.remove()
    return out
  }, PROBED)
  const png = await page.screenshot({ animations: 'disabled', caret: 'hide' })
  return { colours, png }
}

async function currentPage(theme, view) {
  const context = await newContext(current, { colorScheme: 'light', viewport: view.viewport })
  await injectBridge(context, { label: LABELS, replies: REPLIES })
  const page = await context.newPage()
  return { context, page }
}

async function compare(view, theme, extraCss) {
  const { context, page } = await currentPage(theme, view)
  try {
    const now = await render(page, view, theme, extraCss)
    const old = await render(qt.page, view, theme, extraCss)
    await fs.mkdir(shotsDir, { recursive: true })
    await fs.writeFile(`${shotsDir}/engine102-${theme}-${view.name}.png`, old.png)
    await fs.writeFile(`${shotsDir}/current-${theme}-${view.name}.png`, now.png)
    return { now, old, difference: pixelDifference(decodePng(now.png), decodePng(old.png)) }
  } finally {
    await context.close()
  }
}

describe('behaviour in Chromium 102', () => {
  async function open(pathAndQuery, viewport, ready) {
    await qt.page.setViewportSize(viewport)
    await qt.page.goto(`${server.origin}${pathAndQuery}`)
    await qt.page.waitForFunction((k) => window.__BELVARRO_MOCK__?.calls.some((c) => c.key === k), ready)
  }
  const sent = () => qt.page.evaluate(() => window.__BELVARRO_MOCK__.keys())

  it('the countdown cancels on Enter while Cancel has the focus', async () => {
    await open('/countdown?action=shutdown&duration=30', { width: 1280, height: 800 }, 'get_system_accent_color')
    await qt.page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Cancel'))
    await keyboardReady(qt.page)
    await qt.page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Cancel').focus())
    await qt.page.keyboard.press('Enter')
    await qt.page.waitForFunction(() => window.__BELVARRO_MOCK__.calls.length >= 3, null, { timeout: 5000 }).catch(() => {})
    assert.deepEqual(await sent(), ['get_system_accent_color', 'cancel_action', 'plugin:window|close'])
  })

  it('the toast in a 100 x 100 window reports 400 x 100', async () => {
    const long = encodeURIComponent('A title far too long for one line of a toast window')
    await open(`/toast?title=${long}&message=${long}`, { width: 100, height: 100 }, 'report_toast_size')
    const report = await qt.page.evaluate(() => window.__BELVARRO_MOCK__.callsOf('report_toast_size')[0].args)
    assert.deepEqual(report, { windowLabel: 'toast_0', width: 400, height: 100 })
  })
})

describe('Chromium 102 and the current Chromium render the views alike', () => {
  it('the host runs the program engine', async () => {
    const agent = await qt.page.evaluate(() => navigator.userAgent)
    assert.match(agent, /Chrome\/102\./)
  })

  for (const theme of ['light', 'dark']) {
    for (const view of VIEWS) {
      it(`${view.name} in the ${theme} theme`, async () => {
        const { now, old, difference } = await compare(view, theme)
        assert.deepEqual(old.colours, now.colours)
        for (const [name, value] of Object.entries(old.colours)) {
          if (name !== '--kesno-auth-header-background') assert.notEqual(value, 'rgb(1, 2, 3)', `${name} is not set`)
        }
        assert.ok(difference < 0.02, `${(difference * 100).toFixed(2)} % of the pixels differ`)
      })
    }
  }

  it('notices a colour that only the current engine can compute', async () => {
    // color-mix() is what the pages must not use: here it changes the main background.
    const css = '.main { background: color-mix(in srgb, #ff0000 60%, white) !important }'
    const { difference } = await compare(VIEWS[0], 'light', css)
    assert.ok(difference > 0.2, `only ${(difference * 100).toFixed(2)} % of the pixels differ`)
  })
})
