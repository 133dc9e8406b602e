// Shared by the account browser tests: the page-level account configuration set before the page
// loads, and page-side interaction helpers that work in the current Chromium and in Chromium 102
// (where Playwright's locator script does not run).
import { injectBridge } from './support.mjs'

const CONFIG_KEY = '__test_quorvel_config'

// Registered once per browser context: on every load, the configuration the test stored (if any)
// becomes window.__QUORVEL_CONFIG__ before the page's own scripts run.
export async function prepareContext(context, options = {}) {
  await injectBridge(context, { label: 'main', ...options })
  await context.addInitScript((key) => {
    const stored = localStorage.getItem(key)
    if (stored) window.__QUORVEL_CONFIG__ = JSON.parse(stored)
  }, CONFIG_KEY)
}

/**
 * Opens the main window page with `config` as the page-level account configuration (none: the
 * program's own defaults) and `storage` entries put in local storage first.
 */
export async function openMain(page, origin, { config = null, storage = {}, keepStorage = false } = {}) {
  await page.goto(`${origin}/blank-for-storage`)
  await page.evaluate(
    ([key, config, storage, keep]) => {
      if (!keep) localStorage.clear()
      if (config) localStorage.setItem(key, JSON.stringify(config))
      else localStorage.removeItem(key)
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v)
    },
    [CONFIG_KEY, config, storage, keepStorage],
  )
  await page.goto(`${origin}/`)
  await page.waitForFunction(() => window.__BELVARRO_MOCK__?.calls.some((c) => c.key === 'show_window'))
}

// Between tests: the test account service forgets every request, user and provider and answers
// refreshes again; `user` is its one account afterwards.
export function resetService(service, user) {
  service.requests.length = 0
  service.state.users.clear()
  service.state.providers = []
  service.state.refreshFails = false
  return service.addUser(user)
}

export const bodyText = (page) => page.evaluate(() => document.body.innerText)

export function waitForText(page, text) {
  return page.waitForFunction((t) => document.body.innerText.includes(t), text)
}

export function waitForNoText(page, text) {
  return page.waitForFunction((t) => !document.body.innerText.includes(t), text)
}

/** Clicks the visible element of `selector` whose text (trimmed) is `text`. */
export async function click(page, text, selector = 'button, a, [role="button"], [role="tab"]') {
  await page.waitForFunction(
    ([t, s]) => [...document.querySelectorAll(s)].some((e) => e.textContent.trim() === t && e.getClientRects().length > 0),
    [text, selector],
  )
  await page.evaluate(
    ([t, s]) => {
      const el = [...document.querySelectorAll(s)].find((e) => e.textContent.trim() === t && e.getClientRects().length > 0)
      el.click()
    },
    [text, selector],
  )
}

/** Clicks the first visible element of `selector`. */
export async function clickSelector(page, selector) {
  await page.waitForFunction((s) => [...document.querySelectorAll(s)].some((e) => e.getClientRects().length > 0), selector)
  await page.evaluate((s) => [...document.querySelectorAll(s)].find((e) => e.getClientRects().length > 0).click(), selector)
}

/** Types `value` into the input labelled `label`, as one input event. */
export async function fill(page, label, value) {
  await page.waitForFunction((l) => [...document.querySelectorAll('label')].some((e) => e.textContent.trim().startsWith(l)), label)
  await page.evaluate(
    ([l, v]) => {
      const labelEl = [...document.querySelectorAll('label')].find((e) => e.textContent.trim().startsWith(l))
      const input = document.getElementById(labelEl.htmlFor)
      input.value = v
      input.dispatchEvent(new Event('input', { bubbles: true }))
    },
    [label, value],
  )
}

/** Submits the sign-in form with its button (by the button's label). */
export async function submit(page, label = 'Sign in') {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('form button[type="submit"]')].some((b) => b.textContent.trim() === t && !b.disabled),
    label,
  )
  await click(page, label, 'form button[type="submit"]')
}

/** The account button's sign-in dialog. */
export async function openDialog(page) {
  await click(page, 'Sign In')
  await waitForText(page, 'Welcome')
}

/** Signs in through the dialog's e-mail form. */
export async function signIn(page, email, password) {
  await fill(page, 'Email address', email)
  await fill(page, 'Password', password)
  await submit(page, 'Sign in')
}

export const alertText = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[role="alert"]')].map((a) => a.textContent.trim()).join('\n'))

export const sidebarText = (page) => page.evaluate(() => document.querySelector('.account-slot')?.innerText.trim() ?? '')

/** The text of the failure that a fetch to a name that never resolves gives in this engine. */
export const networkErrorText = (page) =>
  page.evaluate(() => fetch('https://accounts.quorvel.invalid/').then(() => 'answered', (e) => e.message))

export const PROVIDERS = [
  { id: 'google', name: 'google', displayName: 'Google', enabled: true, auth_url: 'https://accounts.google.example/o/auth' },
  { id: 'github', name: 'github', enabled: true, auth_url: 'https://github.example/login/oauth' },
  { id: 'hidden', name: 'hidden', enabled: false, auth_url: 'https://hidden.example/' },
]
