// The account feature as a signed-in user lives with it, in the program's engine (Chromium 102,
// Qt WebEngine 6.4) and in the current Chromium, against the test account service: sign-in and
// sign-out through the dialog, other windows and page visibility, answers that cannot be read,
// the avatar, refused providers, the e-mailed code's send error and the looks of the dialogs.
// Every action is real pointer or keyboard input; the page's own scripts only read the state.
import { after, before, beforeEach, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs/promises'
import path from 'node:path'
import { contrast, launchBrowser, launchQtEngine, newContext, settled, shotsDir, startServer } from './support.mjs'
import * as account from './account-support.mjs'
import { startFakeAccountService } from '../src/account/testing/fake-service.mjs'
import { installProfileRoutes } from '../src/account/testing/profile-routes.mjs'
import { PASSWORD, addUser } from './account-profile-support.mjs'

const VIEWPORT = { width: 1000, height: 900 }
const UNREADABLE = "the service's answer could not be read"

let server
let service

before(async () => {
  server = await startServer()
  service = await startFakeAccountService({ origin: server.origin })
  installProfileRoutes(service)
})

after(async () => {
  await service?.close()
  await server?.close()
})

// Between tests: no requests, no providers, one user (with `fields`) on the service.
function resetService(fields = {}) {
  account.resetService(service, { email: 'nobody@example.com', password: '-' })
  service.state.users.clear()
  service.state.avatarUploads.length = 0
  addUser({ service }, fields)
}

// --- the engines -----------------------------------------------------------------------------

const ENGINES = [
  {
    name: 'Chromium 102 (the program engine)',
    async start() {
      const qt = await launchQtEngine(VIEWPORT)
      await account.prepareContext(qt.context)
      await qt.page.clock.install()
      return { page: qt.page, close: () => qt.close(), chooseFile: chooseFileAsQtDoes }
    },
  },
  {
    name: 'current Chromium',
    async start() {
      const browser = await launchBrowser()
      const context = await newContext(browser, { colorScheme: 'light', viewport: VIEWPORT })
      await account.prepareContext(context)
      const page = await context.newPage()
      await page.clock.install()
      return { page, close: () => browser.close(), chooseFile: chooseFileThroughDevTools }
    },
  },
]

// The file the user picks in the chooser that the camera button opens: the operating system's
// dialog is out of the page's reach, so the file is handed to the input as that dialog does.
// Chromium: through DevTools; Qt WebEngine, where Playwright's element handles do not work: in
// the page, as the dialog's answer arrives.
async function chooseFileThroughDevTools(page, selector, file) {
  await page.locator(selector).setInputFiles(file)
}

async function chooseFileAsQtDoes(page, selector, file) {
  await page.evaluate(
    ([s, f]) => {
      const input = document.querySelector(s)
      const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))
      const transfer = new DataTransfer()
      transfer.items.add(new File([bytes], f.name, { type: f.mimeType }))
      input.files = transfer.files
      input.dispatchEvent(new Event('change', { bubbles: true }))
    },
    [selector, { name: file.name, mimeType: file.mimeType, base64: file.buffer.toString('base64') }],
  )
}

// --- page helpers: where things are, then real input -------------------------------------------

// The middle of the visible element of `selector` whose trimmed text is `text` (any text when
// none), scrolled into view; waits until there is one, it is what a click there reaches, and it
// has stood still for a few frames (a block arriving above it moves it without an animation).
async function centre(page, { selector = 'button, a, [role="button"], [role="menuitem"], [role="tab"]', text, within } = {}) {
  const handle = await page.waitForFunction(
    ([s, t, w]) => {
      const root = w ? [...document.querySelectorAll('[role="dialog"]')].filter((d) => d.textContent.includes(w)).pop() : document
      const el = root && [...root.querySelectorAll(s)].find(
        (e) => (t === null || e.textContent.trim() === t) && e.getClientRects().length > 0 && !e.disabled,
      )
      if (!el) {
        window.__centre = null
        return null
      }
      el.scrollIntoView({ block: 'center', inline: 'center' })
      const r = el.getBoundingClientRect()
      const at = { x: r.left + r.width / 2, y: r.top + r.height / 2 }
      const hit = document.elementFromPoint(at.x, at.y)
      const last = window.__centre
      const frames = last?.el === el && last.x === at.x && last.y === at.y ? last.frames + 1 : 0
      window.__centre = { el, ...at, frames }
      return frames >= 3 && hit && el.contains(hit) ? at : null
    },
    [selector, text ?? null, within ?? null],
    { polling: 'raf' },
  )
  return handle.jsonValue()
}

async function clickOn(page, where) {
  await centre(page, where)
  // Dialogs and the form's blocks move while they enter: the point is taken once they stand still.
  await settled(page)
  for (let attempt = 1; ; attempt++) {
    const { x, y } = await centre(page, where)
    // Where the click went, seen by the page: a layout that moved between the point and the
    // press sends it elsewhere, and the case would wait for what it never asked for.
    await page.evaluate(() => {
      window.__clicked = null
      document.addEventListener('click', (e) => { window.__clicked = e.target }, { capture: true, once: true })
    })
    await page.mouse.click(x, y)
    const reached = await page.evaluate(({ x, y }) => {
      const target = window.__clicked
      const el = window.__centre?.el
      return Boolean(target && el && (el === target || el.contains(target))) ||
        `the click at (${x}, ${y}) reached ${target?.outerHTML.slice(0, 120) ?? 'nothing'}`
    }, { x, y })
    if (reached === true) return
    if (attempt === 3) assert.fail(`${JSON.stringify(where)}: ${reached}`)
  }
}

/** Clicks into the field labelled `label` (or matching `selector`) and types `value` over its content. */
async function typeInto(page, { label, selector, within }, value) {
  const sel = selector ?? `input[data-label="${label}"]`
  if (label) {
    // Tags each input with its label's text so that it can be found by it.
    await page.waitForFunction(
      (l) => {
        const labelEl = [...document.querySelectorAll('label')].find((e) => e.textContent.trim().replace(/\s*\*$/, '') === l && e.getClientRects().length > 0)
        const input = labelEl && document.getElementById(labelEl.htmlFor)
        if (input) input.dataset.label = l
        return Boolean(input)
      },
      label,
    )
  }
  await clickOn(page, { selector: sel, within })
  const length = await page.evaluate(() => document.activeElement.value.length)
  await page.keyboard.press('End')
  for (let i = 0; i < length; i++) await page.keyboard.press('Backspace')
  await page.keyboard.type(value)
}

const visibleText = (page, text) =>
  page.waitForFunction((t) => document.body.innerText.includes(t), text)

async function openMain(page, options) {
  await account.openMain(page, server.origin, { config: { baseUrl: service.url }, ...options })
}

/** Signs in through the account button's dialog: the mouse into each field, the keys for the rest. */
async function signInByKeyboard(page, password = PASSWORD) {
  await clickOn(page, { text: 'Sign In' })
  await visibleText(page, 'Welcome')
  await typeInto(page, { label: 'Email address' }, 'ada@example.com')
  await typeInto(page, { label: 'Password' }, password)
  await page.keyboard.press('Enter')
}

const userMenuShown = (page) => page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
const signInShown = (page) =>
  page.waitForFunction(() => [...document.querySelectorAll('.account-slot button')].some((b) => b.textContent.trim() === 'Sign In'))

/** The entries the client stores after a sign-in, for a page that starts signed in. */
async function storedSignIn(expiresInMs = 300_000) {
  const response = await fetch(`${service.url}/api/v1/auth/sign-in`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'ada@example.com', password: PASSWORD }),
  })
  const answer = await response.json()
  const u = answer.user
  return {
    quorvel_auth_session: JSON.stringify({
      accessToken: answer.access_token,
      refreshToken: answer.refresh_token,
      expiresAt: new Date(Date.now() + expiresInMs).toISOString(),
      userId: u.id,
    }),
    quorvel_auth_user: JSON.stringify({
      id: u.id,
      email: u.email,
      firstName: u.first_name,
      lastName: u.last_name,
      username: u.username,
      createdAt: u.created_at,
      settings: {},
      xp: 3,
      level: 2,
      next_level_xp: 4,
      mfaEnabled: false,
      emailVerified: true,
      updatedAt: '2026-01-01T00:00:00Z',
    }),
  }
}

async function openProfileByMouse(page) {
  await clickOn(page, { selector: '[aria-label="User menu"]' })
  await clickOn(page, { text: 'Profile', selector: '[role="menuitem"]' })
  await visibleText(page, 'Profile Settings')
}

const stored = (page) =>
  page.evaluate(() => ({ session: localStorage.getItem('quorvel_auth_session'), user: localStorage.getItem('quorvel_auth_user') }))

// The page as it is when the window is hidden to the tray and shown again. Headless engines never
// hide a page by themselves, so the page's visibility is set and announced the way the engine does.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h })
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') })
    document.dispatchEvent(new Event('visibilitychange'))
  }, hidden)
}

// Another window of the program: a second document of the same origin, sharing local storage
// (Qt WebEngine opens no further pages over DevTools, so it is a frame of this page).
function removeInOtherWindow(page, key) {
  return page.evaluate(async (k) => {
    const frame = document.createElement('iframe')
    frame.style.display = 'none'
    document.body.append(frame)
    frame.contentWindow.localStorage.removeItem(k)
    frame.remove()
  }, key)
}

async function shot(page, name) {
  await settled(page)
  await fs.mkdir(shotsDir, { recursive: true })
  await fs.writeFile(path.join(shotsDir, `${name}.png`), await page.screenshot({ animations: 'disabled', caret: 'hide' }))
}

// --- the cases, in each engine ---------------------------------------------------------------

for (const engine of ENGINES) {
  describe(`the signed-in account feature in ${engine.name}`, () => {
    let run
    let page
    const tag = engine.name.startsWith('Chromium 102') ? 'engine102' : 'current'

    before(async () => {
      run = await engine.start()
      page = run.page
    })
    after(() => run?.close())
    beforeEach(() => resetService())

    describe('signing out after a sign-in through the dialog', () => {
      for (const [how, signOut] of [
        ['"Sign Out" in the menu, by mouse', async () => {
          await clickOn(page, { selector: '[aria-label="User menu"]' })
          await clickOn(page, { text: 'Sign Out', selector: '[role="menuitem"]' })
        }],
        ['"Sign Out" in the profile footer, by Enter', async () => {
          await openProfileByMouse(page)
          // Tab through the dialog to the footer's button, as a keyboard user goes.
          const onSignOut = () => page.evaluate(() => document.activeElement?.textContent.trim() === 'Sign Out')
          for (let i = 0; i < 60 && !(await onSignOut()); i++) await page.keyboard.press('Tab')
          assert.ok(await onSignOut(), 'Tab never reached "Sign Out"')
          await page.keyboard.press('Enter')
        }],
      ]) {
        it(`${how}: the "Sign In" button, no "Welcome" dialog, the page scrolls again`, async () => {
          await openMain(page)
          await signInByKeyboard(page)
          await userMenuShown(page)
          await account.waitForNoText(page, 'Welcome')
          await signOut()
          await signInShown(page)
          await settled(page)
          const after = await page.evaluate(() => ({
            dialogs: document.querySelectorAll('[role="dialog"]').length,
            overflow: document.body.style.overflow,
            welcome: document.body.innerText.includes('Welcome'),
          }))
          assert.deepEqual(after, { dialogs: 0, overflow: '', welcome: false })
          // And the dialog still opens when asked for.
          await clickOn(page, { text: 'Sign In' })
          await visibleText(page, 'Welcome')
        })
      }
    })

    describe('other windows and visibility, however many components came and went', () => {
      for (const [how, reach] of [
        ['after a sign-in through the dialog', async () => {
          await openMain(page)
          await signInByKeyboard(page)
          await userMenuShown(page)
        }],
        ['after opening and closing "Profile"', async () => {
          await openMain(page, { storage: await storedSignIn() })
          await userMenuShown(page)
          await openProfileByMouse(page)
          await clickOn(page, { selector: 'button[aria-label="Close modal"]' })
          await account.waitForNoText(page, 'Profile Settings')
        }],
      ]) {
        it(`removing quorvel_auth_user in another window signs this one out, ${how}`, async () => {
          await reach()
          await removeInOtherWindow(page, 'quorvel_auth_user')
          await signInShown(page)
          assert.deepEqual(await stored(page), { session: null, user: null })
        })
      }

      it('a refresh that fell due while the page was hidden runs when it is shown again', async () => {
        await openMain(page)
        await signInByKeyboard(page)
        await userMenuShown(page)
        const before = service.calls('/api/v1/auth/refresh').length
        await setHidden(page, true)
        // Hidden to the tray for nine minutes: the session's refresh was due after four.
        await page.clock.fastForward('09:00')
        assert.equal(service.calls('/api/v1/auth/refresh').length, before)
        await setHidden(page, false)
        await service.waitFor('/api/v1/auth/refresh', before + 1)
        await page.waitForFunction(
          () => new Date(JSON.parse(localStorage.getItem('quorvel_auth_session')).expiresAt).getTime() > Date.now(),
        )
        assert.match(await account.sidebarText(page), /ada/)
      })
    })

    describe('an answer that cannot be read is a failure and changes nothing stored', () => {
      it('sign-in answered 200 with broken JSON: the alert says so, the dialog stays, nothing is stored', async () => {
        await openMain(page)
        service.script('POST', '/api/v1/auth/sign-in', { status: 200, body: '{"access_token": "abc", garbage' })
        await signInByKeyboard(page)
        await visibleText(page, `Sign in failed: ${UNREADABLE}`)
        assert.match(await account.alertText(page), new RegExp(`Sign in failed: ${UNREADABLE}`))
        assert.match(await account.bodyText(page), /Welcome/)
        assert.deepEqual(await stored(page), { session: null, user: null })
      })

      for (const [what, body] of [
        ['<html>oops</html>', '<html>oops</html>'],
        ['a 10 MB text that is not JSON', `<html>${'x'.repeat(10 * 1024 * 1024)}</html>`],
      ]) {
        it(`a profile save answered 200 with ${what}: the error banner, the names and the stored user kept`, async () => {
          await openMain(page, { storage: await storedSignIn() })
          await userMenuShown(page)
          const before = await stored(page)
          await openProfileByMouse(page)
          service.script('POST', '/api/v1/user/profile', { status: 200, body })
          await typeInto(page, { label: 'First name', within: 'Profile Settings' }, 'Augusta')
          await page.keyboard.press('Enter')
          await visibleText(page, `Profile update failed: ${UNREADABLE}`)
          const seen = await page.evaluate(() => ({
            success: document.body.innerText.includes('Profile updated successfully'),
            sidebar: document.querySelector('.account-slot').innerText,
          }))
          assert.equal(seen.success, false)
          assert.match(seen.sidebar, /ada/)
          assert.deepEqual(await stored(page), before)
        })
      }
    })

    it('an uploaded avatar is shown in the profile and the sidebar even when the profile reload fails', async () => {
      await openMain(page, { storage: await storedSignIn() })
      await userMenuShown(page)
      await openProfileByMouse(page)
      service.script('GET', '/api/v1/user/profile', { status: 500, body: { message: 'down for a moment' } })
      const png = await page.evaluate(() => {
        const canvas = document.createElement('canvas')
        canvas.width = 64
        canvas.height = 48
        const g = canvas.getContext('2d')
        g.fillStyle = '#2266cc'
        g.fillRect(0, 0, 64, 48)
        return canvas.toDataURL('image/png').split(',')[1]
      })
      await run.chooseFile(page, '[role="dialog"] input.quorvel-profile-file', {
        name: 'me.png',
        mimeType: 'image/png',
        buffer: Buffer.from(png, 'base64'),
      })
      await clickOn(page, { text: 'Save Avatar' })
      await visibleText(page, 'Avatar updated successfully')
      const address = service.state.users.get('ada@example.com').avatar_url
      assert.ok(address)
      await page.waitForFunction(
        (a) => document.querySelector('img.quorvel-profile-avatar-image')?.getAttribute('src') === a &&
          document.querySelector('.account-slot img.quorvel-user-avatar')?.getAttribute('src') === a,
        address,
      )
      assert.equal(JSON.parse((await stored(page)).user).avatar, address)
    })

    describe('a refused provider address says why', () => {
      for (const [id, authUrl, reason, theme] of [
        ['plain', 'http://accounts.example.test/start', 'its sign-in address uses plain http to another computer; only https is followed', 'light'],
        ['script', 'javascript:window.__followed=true', 'its sign-in address uses "javascript:", not https', 'dark'],
      ]) {
        it(`${authUrl}: "${reason}", and the page stays`, async () => {
          service.state.providers = [{ id, name: id, enabled: true, auth_url: authUrl }]
          await openMain(page, { storage: { 'quorvel-ui-theme': theme } })
          await clickOn(page, { text: 'Sign In' })
          await clickOn(page, { selector: `[data-provider="${id}"]` })
          await visibleText(page, `OAuth provider '${id}' refused: ${reason}`)
          assert.equal(await page.evaluate(() => window.__followed ?? false), false)
          assert.equal(new URL(page.url()).pathname, '/')
          await shot(page, `${tag}-account-provider-refused-${theme}`)
        })
      }
    })

    for (const theme of ['light', 'dark']) it(`${theme}: an e-mailed code that cannot be sent at sign-in is shown in the code dialog, on top`, async () => {
      resetService({ mfa: { code: '123456', methods: [{ device_id: 'mail-1', device_type: 'email', device_name: 'Work mail' }] } })
      service.script('POST', '/api/v1/auth/mfa/email/send', { status: 503, body: { message: 'Mailer down' } })
      await openMain(page, { storage: { 'quorvel-ui-theme': theme } })
      await signInByKeyboard(page)
      await visibleText(page, 'Send Verification Code')
      const seen = await page.waitForFunction(() => {
        const dialogs = [...document.querySelectorAll('[role="dialog"]')]
        const top = dialogs.find((d) => d.textContent.includes('Two-Factor Authentication'))
        const alert = top && [...top.querySelectorAll('[role="alert"]')].find((a) => a.textContent.includes('Mailer down'))
        if (!alert) return null
        const r = alert.getBoundingClientRect()
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        return { onTop: alert.contains(hit) }
      })
      assert.deepEqual(await seen.jsonValue(), { onTop: true })
      await shot(page, `${tag}-account-mfa-send-error-${theme}`)
    })

    for (const theme of ['light', 'dark']) it(`${theme}: the backup-code warning shows one warning icon`, async () => {
      resetService({ mfa: { code: '123456', methods: [{ device_id: 'app-1', device_type: 'totp', device_name: 'Phone' }] } })
      await openMain(page, { storage: { 'quorvel-ui-theme': theme } })
      await signInByKeyboard(page)
      await clickOn(page, { text: 'Use backup code instead' })
      await visibleText(page, 'Backup Code Recovery')
      const icons = await page.evaluate(() => {
        const alert = [...document.querySelectorAll('[role="dialog"] [role="alert"], [role="dialog"] .alert')].find((a) =>
          a.textContent.includes('Backup Code Recovery'),
        )
        return [...alert.querySelectorAll('svg')].filter((s) => !s.closest('button')).length
      })
      assert.equal(icons, 1)
      await shot(page, `${tag}-account-mfa-backup-${theme}`)
    })

    describe('the profile dialog in both themes', () => {
      for (const theme of ['light', 'dark']) {
        it(`${theme}: "Profile Settings" starts at the card's padding, the close button works, the LEVEL label reads at 4.5:1`, async () => {
          await openMain(page, { storage: { ...(await storedSignIn()), 'quorvel-ui-theme': theme } })
          await userMenuShown(page)
          await openProfileByMouse(page)
          await settled(page)
          const layout = await page.evaluate(() => {
            const dialog = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes('Profile Settings'))
            const card = dialog.querySelector('.ui-modal-container > .ui-card')
            const title = [...dialog.querySelectorAll('h2')].find((h) => h.textContent.trim() === 'Profile Settings')
            const close = dialog.querySelector('button[aria-label="Close modal"]').getBoundingClientRect()
            const label = dialog.querySelector('.quorvel-profile-avatar-ring .level-progress-label')
            const style = getComputedStyle(label)
            const body = dialog.querySelector('.quorvel-profile-body')
            return {
              labelInView: label.getBoundingClientRect().top >= body.getBoundingClientRect().top,
              gap: title.getBoundingClientRect().top - card.getBoundingClientRect().top,
              padding: Number.parseFloat(getComputedStyle(card).paddingTop),
              closeAboveTitle: close.bottom <= title.getBoundingClientRect().top,
              fill: style.fill,
              stroke: style.stroke,
              strokeWidth: Number.parseFloat(style.strokeWidth),
              paintOrder: style.paintOrder,
            }
          })
          // The heading sits at the card's own padding (the text's leading aside), beside the close button.
          assert.ok(layout.gap < layout.padding + 12, `"Profile Settings" ${layout.gap}px below the card's top`)
          assert.equal(layout.closeAboveTitle, false)
          assert.equal(layout.labelInView, true, 'the scrolled part cuts the LEVEL label')
          // The label's glyphs are drawn over a halo of their own: its colour is what lies under them.
          assert.match(layout.paintOrder, /^stroke/)
          assert.ok(layout.strokeWidth > 0)
          const ratio = contrast(layout.fill, layout.stroke)
          assert.ok(ratio >= 4.5, `LEVEL label ${layout.fill} on ${layout.stroke}: ${ratio.toFixed(2)}:1`)
          await shot(page, `${tag}-account-profile-${theme}`)
          await clickOn(page, { selector: 'button[aria-label="Close modal"]' })
          await account.waitForNoText(page, 'Profile Settings')
        })
      }
    })
  })
}
