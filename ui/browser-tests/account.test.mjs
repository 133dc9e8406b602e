// The account button and sign-in in the main window page, in a real Chromium, against the test
// account service (a real HTTP server on a loopback port) or, for the program's own setup, against
// no service at all.
import { after, before, beforeEach, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, newContext, screenshot, startServer } from './support.mjs'
import {
  PROVIDERS,
  alertText,
  bodyText,
  click,
  clickSelector,
  fill,
  networkErrorText,
  openDialog,
  openMain,
  prepareContext,
  resetService,
  sidebarText,
  signIn,
  submit,
  waitForNoText,
  waitForText,
} from './account-support.mjs'
import { startFakeAccountService } from '../src/account/testing/fake-service.mjs'

const PASSWORD = 'hunter2-but-longer'
let server
let browser
let service

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
  service = await startFakeAccountService({ origin: server.origin })
})

after(async () => {
  await service?.close()
  await browser?.close()
  await server?.close()
})

beforeEach(() => {
  resetService(service, { email: 'ada@example.com', password: PASSWORD, first_name: 'Ada', last_name: 'Lovelace', xp: 2, level: 3, next_level_xp: 10 })
})

async function open(options = {}) {
  const context = await newContext(browser)
  await prepareContext(context)
  const page = await context.newPage()
  const { clock, ...rest } = options
  if (clock) {
    const start = new Date('2026-01-05T10:00:00Z')
    await page.clock.install({ time: start })
  }
  await openMain(page, server.origin, { config: { baseUrl: service.url }, ...rest })
  return { context, page }
}

const rest = (path) => service.calls(path)

describe('without an account service (the program as shipped)', () => {
  it('shows the loader, then "Sign In"; the dialog has no providers; signing in shows the network error and stays signed out', async () => {
    const context = await newContext(browser)
    await prepareContext(context)
    const page = await context.newPage()
    await page.clock.install({ time: new Date('2026-01-05T10:00:00Z') })
    await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'))
    await openMain(page, server.origin)
    assert.equal(await page.evaluate(() => document.querySelector('.account-slot .loader, .account-slot [class*="loader"]') !== null), true)
    assert.equal((await sidebarText(page)).includes('Sign In'), false)
    await page.clock.runFor(100)
    await waitForText(page, 'Sign In')
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--quorvel-accent')), '')
    await page.clock.resume()

    await openDialog(page)
    // The provider list was asked for and failed silently.
    await page.waitForFunction(() => !document.querySelector('.quorvel-auth-providers'))
    const text = await bodyText(page)
    assert.equal(text.includes('Continue with'), false)
    assert.equal(text.includes('with email'), false)
    assert.deepEqual(
      await page.evaluate(() => [
        document.documentElement.style.getPropertyValue('--quorvel-accent'),
        document.documentElement.style.getPropertyValue('--quorvel-allow-squircle'),
      ]),
      ['#EA00A8', '1'],
    )
    const badge = await page.evaluate(() => {
      const img = document.querySelector('.secured-footer-badge')
      return { alt: img?.alt, height: img?.offsetHeight, centred: img?.parentElement.classList.contains('secured-footer--centred') }
    })
    assert.deepEqual(badge, { alt: 'Secured by Quorvel Services', height: 32, centred: true })
    await screenshot(page, 'account-dialog-no-service')

    await signIn(page, 'someone@example.com', 'anything')
    const expected = await networkErrorText(page)
    await page.waitForFunction((t) => document.querySelector('[role="alert"]')?.textContent.includes(t), expected)
    assert.match(await alertText(page), new RegExp(expected))
    // Fields keep their content, the button is active again.
    assert.equal(await page.evaluate(() => document.querySelector('input[type="email"]').value), 'someone@example.com')
    assert.equal(await page.evaluate(() => document.querySelector('form button[type="submit"]').disabled), false)
    assert.equal(await page.evaluate(() => localStorage.getItem('quorvel_auth_session')), null)
    await screenshot(page, 'account-network-error')
    await clickSelector(page, 'button[aria-label="Close modal"]')
    await waitForNoText(page, 'Welcome')
    assert.match(await sidebarText(page), /Sign In/)
    await context.close()
  })
})

describe('the sign-in form', () => {
  it('lists the enabled providers with their names and the divider, which follows the mode', async () => {
    service.state.providers = PROVIDERS
    const { context, page } = await open()
    await openDialog(page)
    await waitForText(page, 'Continue with Google')
    const labels = await page.evaluate(() =>
      [...document.querySelectorAll('.quorvel-auth-providers button')].map((b) => b.textContent.trim()),
    )
    assert.deepEqual(labels, ['Continue with Google', 'Continue with Github'])
    assert.match(await bodyText(page), /Or sign in with email/)
    const [request] = rest('/api/v1/oauth/providers')
    assert.equal(request.query.redirect_url, `${server.origin}/`)
    await screenshot(page, 'account-dialog-providers')
    await click(page, 'Sign Up')
    await waitForText(page, 'Or create account with email')
    await page.waitForFunction(() => !document.querySelector('input[type="password"]'))
    assert.match(await bodyText(page), /Send magic link/)
    await context.close()
  })

  it('keeps the submit button disabled for an e-mail of blanks or a missing password, and mode changes empty the fields', async () => {
    const { context, page } = await open()
    await openDialog(page)
    const disabled = () => page.evaluate(() => document.querySelector('form button[type="submit"]').disabled)
    await fill(page, 'Email address', '   ')
    await fill(page, 'Password', 'x')
    assert.equal(await disabled(), true)
    await fill(page, 'Email address', 'a@b.c')
    await fill(page, 'Password', '')
    assert.equal(await disabled(), true)
    await fill(page, 'Password', 'x')
    assert.equal(await disabled(), false)
    await click(page, 'Sign Up')
    await waitForText(page, 'Send magic link')
    assert.equal(await page.evaluate(() => document.querySelector('input[type="email"]').value), '')
    await fill(page, 'Email address', '  ')
    assert.equal(await disabled(), true)
    await context.close()
  })

  it('signs in: the dialog closes and the card shows the name, the e-mail and the level ring', async () => {
    const { context, page } = await open()
    await openDialog(page)
    await signIn(page, 'ada@example.com', PASSWORD)
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    await waitForNoText(page, 'Welcome')
    assert.match(await sidebarText(page), /Ada Lovelace\s+ada@example\.com/)
    assert.equal(await page.evaluate(() => document.querySelector('.quorvel-user-ring textPath')?.textContent), 'LEVEL 3')
    const stored = await page.evaluate(() => [localStorage.getItem('quorvel_auth_session'), localStorage.getItem('quorvel_auth_user')])
    assert.ok(stored.every((s) => s !== null))
    await screenshot(page, 'account-signed-in')
    await context.close()
  })

  it('the card names the user by username, full name, first name, e-mail, else "User"', async () => {
    const cases = [
      [{ username: 'countess', first_name: 'Ada', last_name: 'L' }, 'countess'],
      [{ first_name: 'Ada' }, 'Ada'],
      [{ last_name: 'Lovelace' }, 'n@example.com'],
    ]
    for (const [fields, shown] of cases) {
      service.state.users.clear()
      service.addUser({ email: 'n@example.com', password: PASSWORD, ...fields })
      const { context, page } = await open()
      await openDialog(page)
      await signIn(page, 'n@example.com', PASSWORD)
      await page.waitForFunction(() => document.querySelector('.quorvel-user-name'))
      assert.equal(await page.evaluate(() => document.querySelector('.quorvel-user-name').textContent), shown)
      await context.close()
    }
  })

  it('a wrong password shows the 401 text in a dismissible alert; dismissing clears it', async () => {
    const { context, page } = await open()
    await openDialog(page)
    await signIn(page, 'ada@example.com', 'wrong')
    await waitForText(page, 'Invalid email or password')
    await clickSelector(page, '.alert-dismiss')
    await waitForNoText(page, 'Invalid email or password')
    assert.match(await sidebarText(page), /Sign In/)
    await context.close()
  })

  it('signs up with the e-mail alone and closes the dialog; the sidebar stays signed out', async () => {
    const { context, page } = await open()
    await openDialog(page)
    await click(page, 'Sign Up')
    await fill(page, 'Email address', 'new@example.com')
    await submit(page, 'Send magic link')
    await waitForNoText(page, 'Welcome')
    assert.deepEqual(service.state.signUps, [{ email: 'new@example.com', password: '', firstName: '', lastName: '' }])
    assert.match(await sidebarText(page), /Sign In/)
    await context.close()
  })

  it('a failed sign-up shows the service\'s error message', async () => {
    const { context, page } = await open()
    await openDialog(page)
    await click(page, 'Sign Up')
    await fill(page, 'Email address', 'ada@example.com')
    await submit(page, 'Send magic link')
    await waitForText(page, 'Email already registered')
    await context.close()
  })

  it('"Forgot password?" leads to the reset form, whose button answers without a request', async () => {
    const { context, page } = await open()
    await openDialog(page)
    await click(page, 'Forgot password?')
    await waitForText(page, 'Reset password')
    await fill(page, 'Email address', 'ada@example.com')
    const before = service.requests.length
    await submit(page, 'Send reset link')
    await waitForText(page, 'Password reset functionality is not yet implemented in the API. Please contact support.')
    assert.equal(service.requests.length, before)
    await click(page, 'Back to sign in')
    await waitForText(page, 'Welcome')
    assert.equal(await page.evaluate(() => document.querySelector('input[type="email"]').value), '')
    await context.close()
  })

  it('refuses a provider whose address is not https and navigates nowhere', async () => {
    service.state.providers = [
      { id: 'evil', name: 'evil', enabled: true, auth_url: 'javascript:window.__followed=true' },
      { id: 'loop', name: 'loop', enabled: true, auth_url: `${service.url}/oauth/start` },
    ]
    service.route('GET', '/oauth/start', () => ({ status: 200, body: 'provider page' }))
    const { context, page } = await open()
    await openDialog(page)
    await clickSelector(page, '[data-provider="evil"]')
    await waitForText(page, `OAuth provider 'evil' refused: its sign-in address uses "javascript:", not https`)
    assert.equal(await page.evaluate(() => window.__followed ?? false), false)
    assert.equal(new URL(page.url()).pathname, '/')
    // A loopback http address is followed.
    await Promise.all([page.waitForURL(`${service.url}/oauth/start`), clickSelector(page, '[data-provider="loop"]')])
    await context.close()
  })
})

describe('the sign-in dialog in a small window', () => {
  // Where the dialog's card lies against the viewport, and whether the heading at its top is what
  // a pointer there would hit.
  const fit = (page) =>
    page.evaluate(() => {
      const card = document.querySelector('.ui-modal-container > .ui-card')
      const box = card.getBoundingClientRect()
      const heading = [...card.querySelectorAll('h1, h2')].find((h) => h.textContent.includes('Welcome'))
      const h = heading.getBoundingClientRect()
      const hit = document.elementFromPoint(h.left + h.width / 2, h.top + h.height / 2)
      return { top: box.top, bottom: box.bottom, viewport: window.innerHeight, headingHit: heading.contains(hit) }
    })

  for (const viewport of [
    { width: 900, height: 700 },
    { width: 900, height: 420 },
  ]) {
    it(`stays inside a ${viewport.width}×${viewport.height} window, its top readable and its end reached by scrolling inside it`, async () => {
      service.state.providers = PROVIDERS
      const context = await newContext(browser, { viewport })
      await prepareContext(context)
      const page = await context.newPage()
      await openMain(page, server.origin, { config: { baseUrl: service.url } })
      await openDialog(page)
      await waitForText(page, 'Continue with Google')
      await page.waitForFunction(() => !document.querySelector('.ui-modal-enter-active'))
      const placed = await fit(page)
      assert.ok(placed.top >= 0 && placed.bottom <= placed.viewport, JSON.stringify(placed))
      assert.equal(placed.headingHit, true, JSON.stringify(placed))

      // The wheel over the dialog brings its last control into view, and the page behind stays put.
      const submit = page.locator('form button[type="submit"]')
      const card = await page.locator('.ui-modal-container > .ui-card').boundingBox()
      await page.mouse.move(card.x + card.width / 2, card.y + card.height / 2)
      for (let i = 0; i < 20 && !(await inView(page, submit)); i++) await page.mouse.wheel(0, 200)
      assert.equal(await inView(page, submit), true)
      await context.close()
    })
  }

  async function inView(page, locator) {
    return locator.evaluate((el) => {
      const r = el.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return r.top >= 0 && r.bottom <= window.innerHeight && el.contains(hit)
    })
  }
})

describe('the second factor at sign-in', () => {
  it('one authenticator app is selected at once; the six boxes verify when full', async () => {
    service.addUser({
      email: 'two@example.com',
      password: PASSWORD,
      first_name: 'Two',
      mfa: { code: '424242', methods: [{ device_id: 'app-1', device_type: 'totp', device_name: 'Pixel' }] },
    })
    const { context, page } = await open()
    await openDialog(page)
    await signIn(page, 'two@example.com', PASSWORD)
    await waitForText(page, 'Two-Factor Authentication')
    await waitForText(page, 'Open your authenticator app and enter the 6-digit code for "Pixel"')
    assert.equal(await page.evaluate(() => document.querySelectorAll('.pincode-box').length), 6)
    await screenshot(page, 'account-mfa-app')
    await page.evaluate(() => {
      const box = document.querySelector('.pincode-box')
      const event = new ClipboardEvent('paste', { clipboardData: new DataTransfer(), bubbles: true, cancelable: true })
      event.clipboardData.setData('text', '424 242')
      box.dispatchEvent(event)
    })
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    const [verify] = rest('/api/v1/auth/mfa/verify')
    assert.deepEqual(Object.keys(verify.body).sort(), ['code', 'device_id', 'mfa_session_id'])
    assert.equal(verify.body.code, '424242')
    assert.match(await sidebarText(page), /Two/)
    await context.close()
  })

  it('one e-mail method asks for the code 100 ms after opening and counts the resend down', async () => {
    service.addUser({
      email: 'mail@example.com',
      password: PASSWORD,
      mfa: { code: '111111', methods: [{ device_id: 'mail-1', device_type: 'email' }] },
    })
    const { context, page } = await open({ clock: true })
    await openDialog(page)
    // From here the page's clock moves only when the test says so.
    const now = await page.evaluate(() => Date.now())
    await page.clock.pauseAt(new Date(now + 1000))
    await signIn(page, 'mail@example.com', PASSWORD)
    await waitForText(page, 'Two-Factor Authentication')
    await page.clock.runFor(99)
    assert.equal(rest('/api/v1/auth/mfa/email/send').length, 0)
    await page.clock.runFor(1)
    await service.waitFor('/api/v1/auth/mfa/email/send')
    await waitForText(page, 'Code Sent!')
    await waitForText(page, 'Resend in 30s')
    await page.clock.runFor(1000)
    await waitForText(page, 'Resend in 29s')
    await page.clock.runFor(29_000)
    await waitForText(page, 'Resend Code')
    assert.equal(rest('/api/v1/auth/mfa/email/send')[0].body.device_id, 'mail-1')
    await context.close()
  })

  it('a backup code is typed as abcd-1234 and signs in', async () => {
    service.addUser({
      email: 'backup@example.com',
      password: PASSWORD,
      first_name: 'Backup',
      mfa: { code: '999999', backupCodes: ['abcd-1234'], methods: [{ device_id: 'app-2', device_type: 'totp' }] },
    })
    const { context, page } = await open()
    await openDialog(page)
    await signIn(page, 'backup@example.com', PASSWORD)
    await click(page, 'Use backup code instead')
    await fill(page, 'Backup Code', 'ABCD1234XYZ')
    await page.waitForFunction(() => document.querySelector('input[placeholder="abcd-1234"]').value === 'abcd-1234')
    await fill(page, 'Backup Code', 'abcd-12345')
    await page.waitForTimeout(50)
    assert.equal(await page.evaluate(() => document.querySelector('input[placeholder="abcd-1234"]').value), 'abcd-1234')
    await click(page, 'Verify Backup Code')
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    assert.equal(rest('/api/v1/auth/mfa/backup-code/verify')[0].body.backup_code, 'abcd-1234')
    await context.close()
  })

  it('offering only security keys leaves nothing but Cancel', async () => {
    service.addUser({
      email: 'key@example.com',
      password: PASSWORD,
      mfa: { code: '1', methods: [{ device_id: 'k', device_type: 'hardware' }, { device_id: 'p', device_type: 'passkey' }] },
    })
    const { context, page } = await open()
    await openDialog(page)
    await signIn(page, 'key@example.com', PASSWORD)
    await waitForText(page, 'Two-Factor Authentication')
    const text = await page.evaluate(() => document.querySelectorAll('[role="dialog"]')[1].innerText)
    assert.equal(/Verify|Send Verification Code|Choose verification method/.test(text), false)
    assert.match(text, /Cancel/)
    await context.close()
  })
})

describe('the stored session', () => {
  const stored = (expiresInMs, accessToken = 'stored-access-token-0000000', refreshToken = 'stored-refresh') => ({
    quorvel_auth_session: JSON.stringify({ accessToken, refreshToken, expiresAt: new Date(Date.now() + expiresInMs).toISOString(), userId: 'user-1' }),
    quorvel_auth_user: JSON.stringify({ id: 'user-1', email: 'ada@example.com', firstName: 'Ada', lastName: 'Lovelace' }),
  })

  it('a valid session is restored without a request', async () => {
    const { context, page } = await open({ storage: stored(180_000) })
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    assert.match(await sidebarText(page), /Ada Lovelace/)
    assert.equal(service.requests.length, 0)
    await context.close()
  })

  it('an expired session is refreshed once, even when the page turns visible meanwhile', async () => {
    const refresh = service.addUser({ email: 'r@example.com', password: PASSWORD, first_name: 'Renewed' })
    service.state.refreshTokens.set('stored-refresh', refresh.email)
    let release
    service.script('POST', '/api/v1/auth/refresh', { gate: new Promise((r) => (release = r)) })
    const { context, page } = await open({ storage: stored(-1000) })
    await service.waitFor('/api/v1/auth/refresh')
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))
    release()
    await page.waitForFunction(() => document.querySelector('.quorvel-user-name')?.textContent === 'Renewed')
    assert.equal(rest('/api/v1/auth/refresh').length, 1)
    assert.equal(rest('/api/v1/auth/refresh')[0].body.refresh_token, 'stored-refresh')
    await context.close()
  })

  it('an expired session whose refresh fails is removed and the sidebar shows "Sign In"', async () => {
    service.state.refreshFails = true
    const { context, page } = await open({ storage: stored(-1000) })
    await waitForText(page, 'Sign In')
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('quorvel_auth_session'), localStorage.getItem('quorvel_auth_user')]), [null, null])
    assert.equal(rest('/api/v1/auth/refresh').length, 1)
    await context.close()
  })

  it('signing out in one window signs the other window out', async () => {
    const context = await newContext(browser)
    await prepareContext(context)
    const first = await context.newPage()
    await openMain(first, server.origin, { config: { baseUrl: service.url }, storage: stored(180_000) })
    const second = await context.newPage()
    await openMain(second, server.origin, { config: { baseUrl: service.url }, keepStorage: true })
    for (const page of [first, second]) await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    await first.evaluate(() => document.querySelector('[aria-label="User menu"]').click())
    await click(first, 'Sign Out', '[role="menu"] button')
    await waitForText(first, 'Sign In')
    await waitForText(second, 'Sign In')
    await context.close()
  })

  it('the refresh timer keeps running after the sign-in dialog has closed', async () => {
    const { context, page } = await open({ clock: true })
    await openDialog(page)
    await signIn(page, 'ada@example.com', PASSWORD)
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    await waitForNoText(page, 'Welcome')
    assert.equal(rest('/api/v1/auth/refresh').length, 0)
    await page.clock.runFor(239_000)
    assert.equal(rest('/api/v1/auth/refresh').length, 0)
    await page.clock.runFor(2_000)
    await service.waitFor('/api/v1/auth/refresh')
    // And once more four minutes later, with the new tokens.
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('quorvel_auth_session')).refreshToken !== '')
    await page.clock.runFor(240_000)
    await service.waitFor('/api/v1/auth/refresh', 2)
    await context.close()
  })
})

describe('the user menu', () => {
  it('opens on Enter below the card, right edges aligned, and closes on Escape and outside clicks', async () => {
    const { context, page } = await open()
    await openDialog(page)
    await signIn(page, 'ada@example.com', PASSWORD)
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    await page.focus('[aria-label="User menu"]')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.querySelector('.quorvel-user-dropdown'))
    const boxes = await page.evaluate(() => {
      const card = document.querySelector('[aria-label="User menu"]').getBoundingClientRect()
      const panel = document.querySelector('.quorvel-user-dropdown').getBoundingClientRect()
      return { card: { bottom: card.bottom, right: card.right }, panel: { top: panel.top, right: panel.right, left: panel.left } }
    })
    // The card sits near the window's left edge, so the panel is pushed back inside with 8 px.
    assert.equal(Math.round(boxes.panel.top - boxes.card.bottom), 8)
    assert.equal(Math.round(boxes.panel.left), 8)
    assert.equal(await page.getAttribute('[aria-label="User menu"]', 'aria-expanded'), 'true')
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((b) => b.textContent.trim())),
      ['Profile', 'Sign Out'],
    )
    await screenshot(page, 'account-menu')
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => !document.querySelector('.quorvel-user-dropdown'))
    await page.keyboard.press('ArrowDown')
    await page.waitForFunction(() => document.querySelector('.quorvel-user-dropdown'))
    await page.mouse.click(600, 400)
    await page.waitForFunction(() => !document.querySelector('.quorvel-user-dropdown'))
    await context.close()
  })
})
