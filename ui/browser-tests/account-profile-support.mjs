// Browser-test support for the account dialogs: the built front end, a real Chromium, the test
// account service with the profile routes, and a page signed in through the stored session
// (the client restores a stored, unexpired session without asking the service).
import { after, before, beforeEach } from 'node:test'
import { injectBridge, launchBrowser, newContext, startServer } from './support.mjs'
import { startFakeAccountService } from '../src/account/testing/fake-service.mjs'
import { installProfileRoutes } from '../src/account/testing/profile-routes.mjs'

export const PASSWORD = 'correct horse battery'

async function startAccountWorld() {
  const server = await startServer()
  // WebAuthn refuses an IP address as relying party: pages are opened under "localhost".
  const origin = server.origin.replace('127.0.0.1', 'localhost')
  const service = await startFakeAccountService()
  installProfileRoutes(service)
  const browser = await launchBrowser()
  return {
    server,
    origin,
    service,
    browser,
    async close() {
      await browser.close()
      await service.close()
      await server.close()
    },
  }
}

// A test file's world: started before its first test and closed after its last; each test starts
// with no users, no recorded requests and no scripted key challenge.
export function accountWorldFixture() {
  const world = {}
  before(async () => {
    Object.assign(world, await startAccountWorld())
  })
  after(() => world.close?.())
  beforeEach(() => {
    world.service.state.users.clear()
    world.service.requests.length = 0
    delete world.service.state.nextChallenge
  })
  return world
}

/** A fresh user on the service; returns its record. */
export function addUser(world, fields = {}) {
  return world.service.addUser({
    email: 'ada@example.com',
    password: PASSWORD,
    first_name: 'Ada',
    last_name: 'Lovelace',
    username: 'ada',
    created_at: '2025-01-01T00:00:00Z',
    sessionList: [],
    devices: [],
    ...fields,
  })
}

async function tokensFor(world, user) {
  const response = await fetch(`${world.service.url}/api/v1/auth/sign-in`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: user.email, password: user.password }),
  })
  return response.json()
}

/** Opens the main window signed in as `user`, with the console recorded. */
export async function signedInPage(world, user, { viewport = { width: 1000, height: 900 }, colorScheme = 'light', clock = false } = {}) {
  const context = await newContext(world.browser, { colorScheme, viewport })
  await injectBridge(context)
  await context.addInitScript((baseUrl) => {
    window.__QUORVEL_CONFIG__ = { baseUrl }
  }, world.service.url)
  const page = await context.newPage()
  // A clock the test moves on (timers still run on their own until it is paused).
  if (clock) await page.clock.install()
  const consoleLines = []
  page.on('console', (message) => consoleLines.push(message.text()))
  const answer = await tokensFor(world, user)
  await page.goto(`${world.origin}/blank-for-storage`)
  await page.evaluate(
    ({ answer, user }) => {
      const session = {
        accessToken: answer.access_token,
        refreshToken: answer.refresh_token,
        expiresAt: new Date(Date.now() + 300_000).toISOString(),
        userId: user.id,
      }
      localStorage.setItem('quorvel_auth_session', JSON.stringify(session))
      // The user as the client stores it after a sign-in.
      const u = answer.user
      localStorage.setItem(
        'quorvel_auth_user',
        JSON.stringify({
          id: u.id,
          email: u.email,
          firstName: u.first_name ?? '',
          lastName: u.last_name ?? '',
          avatar: u.avatar_url,
          mfaEnabled: Boolean(u.mfa_enabled),
          emailVerified: true,
          passwordUpdatedAt: u.password_updated_at,
          settings: u.settings ?? {},
          xp: u.xp ?? 0,
          level: u.level ?? 1,
          next_level_xp: u.next_level_xp ?? 4,
          username: u.username,
          createdAt: u.created_at,
          updatedAt: new Date().toISOString(),
        }),
      )
    },
    { answer, user },
  )
  await page.goto(`${world.origin}/`)
  await page.getByRole('button', { name: 'User menu' }).waitFor()
  return { context, page, consoleLines }
}

/** The account button's menu, then "Profile": the profile dialog. */
export async function openProfile(page) {
  await page.getByRole('button', { name: 'User menu' }).click()
  await page.getByRole('menuitem', { name: 'Profile' }).click()
  const dialog = page.getByRole('dialog').filter({ hasText: 'Profile Settings' })
  await dialog.waitFor()
  return dialog
}

/** A small PNG of one colour, made in the page's own canvas. */
export async function pngBytes(page, width = 64, height = 48, colour = '#2266cc') {
  const base64 = await page.evaluate(
    ([w, h, c]) => {
      const canvas = document.createElement('canvas')
      canvas.width = w
      canvas.height = h
      const g = canvas.getContext('2d')
      g.fillStyle = c
      g.fillRect(0, 0, w, h)
      return canvas.toDataURL('image/png').split(',')[1]
    },
    [width, height, colour],
  )
  return Buffer.from(base64, 'base64')
}

/** The profile's "Two-Factor Authentication" button, then the second-factor dialog. */
export async function openMfa(page) {
  const profile = await openProfile(page)
  await profile.locator('.quorvel-profile-row', { hasText: 'Two-Factor Authentication' }).getByRole('button').click()
  const dialog = page.getByRole('dialog').filter({ hasText: 'Choose Your Authentication Method' }).or(page.getByRole('dialog').filter({ hasText: 'Manage Devices' }))
  await dialog.first().waitFor()
  return { profile, dialog: page.getByRole('dialog').filter({ has: page.getByRole('heading', { name: 'Two-Factor Authentication' }) }) }
}
