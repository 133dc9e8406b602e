// The pages as keyboard and screen-reader users meet them, in the program's own engine (Chromium
// 102, the Qt WebEngine host): real key presses, the accessibility tree the engine hands to
// screen readers, and axe-core's rules, in both themes.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { accessibilityTree, axeViolations, clickTab, injectBridge, keyboardReady, launchQtEngine, settled, startServer, untilTree } from './support.mjs'

const LABELS = { '': 'main', toast: 'toast_0', 'prepared-toast': 'toast_spare_0', countdown: 'countdown' }
// Enough lines that the Logs card scrolls several pages.
const LOGS = Array.from({ length: 150 }, (_, i) => `Trigger sent: user_active (${i + 1})`)

let server
let qt

before(async () => {
  server = await startServer()
  qt = await launchQtEngine({ width: 900, height: 700 })
  await injectBridge(qt.context, {
    label: LABELS,
    spares: ['prepared-toast'],
    replies: { get_logs: { value: LOGS } },
  })
})

after(async () => {
  await qt?.close()
  await server?.close()
})

const page = () => qt.page
const sent = () => page().evaluate(() => window.__BELVARRO_MOCK__.keys())

async function open(pathAndQuery, { theme = 'dark', ready = 'show_window', width = 900, height = 700 } = {}) {
  await page().setViewportSize({ width, height })
  await page().goto(`${server.origin}/blank-for-storage`)
  await page().evaluate((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
  await page().goto(`${server.origin}${pathAndQuery}`)
  await page().waitForFunction((k) => window.__BELVARRO_MOCK__?.calls.some((c) => c.key === k), ready, { timeout: 10000 })
}

// The sign-in dialog, opened from the keyboard: Enter on the focused "Sign In" button.
async function openSignInByKeyboard() {
  await page().waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Sign In'), null, { timeout: 5000 })
  await keyboardReady(page())
  await page().evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign In').focus())
  await page().keyboard.press('Enter')
  await page().waitForFunction(() => document.querySelector('[role="dialog"]')?.textContent.includes('Welcome'), null, { timeout: 5000 })
  await settled(page())
}

const logScroller = () => page().evaluate(() => {
  const el = document.querySelector('.logs-card > .ui-card-content')
  return { top: el.scrollTop, bottom: el.scrollHeight - el.clientHeight }
})

describe('Chromium 102: axe-core on the pages', () => {
  // Contrast is measured by lowContrastTexts (usability-102), from the painted colours. A toast
  // and the countdown are windows of a few words, not documents: they have no main landmark or
  // top-level heading to find.
  const SMALL_WINDOW = ['color-contrast', 'landmark-one-main', 'page-has-heading-one', 'region']
  const VIEWS = {
    'the Logs page': {
      load: async (theme) => {
        await open('/', { theme })
        await clickTab(page(), 'Logs')
      },
      skip: ['color-contrast'],
    },
    'the sign-in dialog': {
      load: async (theme) => {
        await open('/', { theme })
        await openSignInByKeyboard()
      },
      skip: ['color-contrast'],
    },
    'the sign-in dialog in its reset mode': {
      load: async (theme) => {
        await open('/', { theme })
        await openSignInByKeyboard()
        await page().evaluate(() => [...document.querySelectorAll('a, button')].find((b) => b.textContent.trim() === 'Forgot password?').click())
        await page().waitForFunction(() => document.querySelector('[role="dialog"] h2')?.textContent.trim() === 'Reset password', null, { timeout: 5000 })
        await settled(page())
      },
      skip: ['color-contrast'],
    },
    'the countdown': {
      load: (theme) => open('/countdown?action=restart&duration=30', { theme, ready: 'get_system_accent_color', width: 1280, height: 800 }),
      skip: SMALL_WINDOW,
    },
    'a toast': {
      load: (theme) => open('/toast?title=Ding%20Dong!&message=Someone%27s%20at%20the%20door', { theme, ready: 'report_toast_size', width: 400, height: 100 }),
      skip: SMALL_WINDOW,
    },
  }
  for (const theme of ['light', 'dark']) {
    it(`finds nothing in the ${theme} theme`, async () => {
      const found = {}
      for (const [name, view] of Object.entries(VIEWS)) {
        await view.load(theme)
        const violations = await axeViolations(page(), { skip: view.skip })
        if (violations.length) found[name] = violations
      }
      assert.deepEqual(found, {}, JSON.stringify(found, null, 1))
    })
  }
})

describe('Chromium 102: the keyboard and the accessibility tree', () => {
  it('Tab from the Logs tab reaches the log list, which the keys then scroll', async () => {
    await open('/')
    await clickTab(page(), 'Logs')
    await keyboardReady(page())
    await page().keyboard.press('Tab')
    const focused = await untilTree(page(), 'the focus on the log list', (tree) =>
      tree.focused && tree.focused.role !== 'tab' && tree.focused.role !== 'RootWebArea' ? tree.focused : null)
    assert.deepEqual({ role: focused.role, name: focused.name }, { role: 'log', name: 'Logs' })
    assert.match(focused.text, /^(Trigger sent: user_active \(\d+\) ?){150}$/)
    // Reached by the keyboard, the card around the list shows a ring.
    const ring = await page().evaluate(() => getComputedStyle(document.querySelector('.logs-card')).outlineStyle)
    assert.notEqual(ring, 'none')

    assert.equal((await logScroller()).top, 0)
    await page().keyboard.press('PageDown')
    await page().waitForFunction(() => document.querySelector('.logs-card > .ui-card-content').scrollTop > 0, null, { timeout: 5000 })
    await page().keyboard.press('End')
    await page().waitForFunction(() => {
      const el = document.querySelector('.logs-card > .ui-card-content')
      return el.scrollTop >= el.scrollHeight - el.clientHeight - 1
    }, null, { timeout: 5000 })
    await page().keyboard.press('Home')
    await page().waitForFunction(() => document.querySelector('.logs-card > .ui-card-content').scrollTop === 0, null, { timeout: 5000 })

    // A click into the list (on the newest line, at the top) gives it the focus without a ring.
    await page().keyboard.press('Shift+Tab')
    const box = await page().evaluate(() => {
      const r = document.querySelector('.log-entry:last-child').getBoundingClientRect()
      return { x: r.left + 20, y: r.top + r.height / 2 }
    })
    await page().mouse.click(box.x, box.y)
    const clicked = await page().evaluate(() => ({
      focused: document.activeElement?.getAttribute('role'),
      ring: getComputedStyle(document.querySelector('.logs-card')).outlineStyle,
    }))
    assert.deepEqual(clicked, { focused: 'log', ring: 'none' })
  })

  it('the sign-in dialog is named by its heading, and renamed when the heading changes', async () => {
    await open('/')
    await openSignInByKeyboard()
    const dialog = await untilTree(page(), 'a dialog in the tree', (tree) => tree.nodes.find((n) => n.role === 'dialog'))
    assert.equal(dialog.name, 'Welcome')
    assert.equal(dialog.properties.modal, true)
    // The keyboard is inside the dialog: Tab goes from control to control within it.
    await page().keyboard.press('Tab')
    assert.equal(await page().evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)), true)

    await page().evaluate(() => [...document.querySelectorAll('a, button')].find((b) => b.textContent.trim() === 'Forgot password?').click())
    await untilTree(page(), 'the dialog named "Reset password"', (tree) => tree.nodes.find((n) => n.role === 'dialog' && n.name === 'Reset password'))
    await page().evaluate(() => [...document.querySelectorAll('a, button')].find((b) => b.textContent.trim() === 'Back to sign in').click())
    await untilTree(page(), 'the dialog named "Welcome" again', (tree) => tree.nodes.find((n) => n.role === 'dialog' && n.name === 'Welcome'))
  })

  it('the countdown opens with the focus on its dialog, which says what is about to happen', async () => {
    await open('/countdown?action=restart&duration=30', { ready: 'get_system_accent_color', width: 1280, height: 800 })
    const focused = await untilTree(page(), 'the focus on the countdown dialog', (tree) => (tree.focused?.role === 'alertdialog' ? tree.focused : null))
    assert.equal(focused.name, 'Restart PC')
    assert.match(focused.description, /^30 seconds Your PC will restart$/i)

    // Enter with the focus on the dialog itself confirms, as Enter on the page did.
    await keyboardReady(page())
    assert.equal((await accessibilityTree(page())).focused?.role, 'alertdialog')
    await page().keyboard.press('Enter')
    await page().waitForFunction(() => window.__BELVARRO_MOCK__.callsOf('plugin:window|close').length > 0, null, { timeout: 5000 })
    assert.deepEqual(await sent(), ['get_system_accent_color', 'confirm_action', 'plugin:window|close'])
  })

  it('a toast is a polite status that reads its title and message, also when a spare window is handed them', async () => {
    const isStatus = (n) => n.role === 'status' && n.properties.live === 'polite' && n.properties.atomic === true
    await open('/toast?title=Ding%20Dong!&message=Someone%27s%20at%20the%20door', { ready: 'report_toast_size', width: 400, height: 100 })
    const status = await untilTree(page(), 'a status region', (tree) => tree.nodes.find(isStatus))
    assert.equal(status.text, "Ding Dong! Someone's at the door")

    // A spare window holds the region before its content arrives, so the arrival is announced.
    await open('/prepared-toast', { ready: 'get_system_accent_color', width: 400, height: 100 })
    await untilTree(page(), 'a status region in the spare window', (tree) => tree.nodes.find(isStatus))
    await page().evaluate(() => window.__BELVARRO_MOCK__.adopt('toast_3', '/toast?title=Door&message=Someone%20is%20there'))
    await untilTree(page(), 'the handed content in the status region', (tree) =>
      tree.nodes.find((n) => isStatus(n) && n.text === 'Door Someone is there'))
  })
})
