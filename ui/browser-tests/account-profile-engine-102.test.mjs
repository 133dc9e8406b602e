// The account dialogs in the program's engine (Chromium 102, Qt WebEngine 6.4) and in the current
// Chromium: the same page state must render alike. Clicks go through the page itself, since
// Playwright's locator script does not run in Chromium 102's utility world.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs/promises'
import { decodePng, injectBridge, launchBrowser, launchQtEngine, newContext, pixelDifference, settled, shotsDir, startServer } from './support.mjs'
import { startFakeAccountService } from '../src/account/testing/fake-service.mjs'
import { installProfileRoutes } from '../src/account/testing/profile-routes.mjs'

const VIEWPORT = { width: 1000, height: 900 }
let server
let service
let current
let qt
let user

before(async () => {
  server = await startServer()
  service = await startFakeAccountService()
  installProfileRoutes(service)
  user = service.addUser({
    email: 'ada@example.com',
    password: 'pw',
    first_name: 'Ada',
    last_name: 'Lovelace',
    username: 'ada',
    created_at: '2025-01-01T00:00:00Z',
    xp: 3,
    level: 2,
    devices: [],
    sessionList: [
      { id: 'cur', user_agent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', is_current: true, city: 'Vienna', country: 'Austria', created_at: '2026-01-02T03:04:00Z', last_activity_at: '2026-01-02T03:04:00Z' },
      { id: 'phone', user_agent: 'Mozilla/5.0 (Linux; Android 14) Mobile', ip_address: '192.0.2.8', created_at: '2026-01-02T03:04:00Z', last_activity_at: '2026-01-02T03:04:00Z' },
    ],
  })
  current = await launchBrowser()
  qt = await launchQtEngine(VIEWPORT)
  await injectBridge(qt.context)
  await qt.context.addInitScript((baseUrl) => {
    window.__QUORVEL_CONFIG__ = { baseUrl }
    document.addEventListener('DOMContentLoaded', () => {
      const style = document.createElement('style')
      style.textContent = '::-webkit-scrollbar { display: none }'
      document.head.append(style)
    })
  }, service.url)
})

after(async () => {
  await qt?.close()
  await current?.close()
  await service?.close()
  await server?.close()
})

async function signIn(page) {
  const response = await fetch(`${service.url}/api/v1/auth/sign-in`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: user.email, password: user.password }),
  })
  const answer = await response.json()
  await page.setViewportSize(VIEWPORT)
  await page.goto(`${server.origin}/blank-for-storage`)
  await page.evaluate((a) => {
    localStorage.setItem('quorvel-ui-theme', 'light')
    localStorage.setItem(
      'quorvel_auth_session',
      JSON.stringify({ accessToken: a.access_token, refreshToken: a.refresh_token, expiresAt: new Date(Date.now() + 300_000).toISOString(), userId: a.user.id }),
    )
    const u = a.user
    localStorage.setItem(
      'quorvel_auth_user',
      JSON.stringify({ id: u.id, email: u.email, firstName: u.first_name, lastName: u.last_name, username: u.username, createdAt: u.created_at, settings: {}, xp: u.xp, level: u.level, next_level_xp: 4, mfaEnabled: false, emailVerified: true, updatedAt: '2026-01-01T00:00:00Z' }),
    )
  }, answer)
  await page.goto(`${server.origin}/`)
  await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
}

// Clicks the first button whose text is `label`, inside the last open dialog when one is open.
async function press(page, label, within = null) {
  await page.waitForFunction(
    ([text, scope]) => {
      const root = scope ? [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes(scope)) : document
      const target = root && [...root.querySelectorAll('button, [role="menuitem"]')].find((b) => b.textContent.trim() === text)
      if (!target) return false
      target.click()
      return true
    },
    [label, within],
  )
}

const ROADS = {
  profile: async (page) => {
    await page.evaluate(() => document.querySelector('[aria-label="User menu"]').click())
    await press(page, 'Profile')
    await page.waitForFunction(() => document.body.textContent.includes('Profile Settings'))
  },
  'second-factor': async (page) => {
    await ROADS.profile(page)
    await press(page, 'Setup', 'Profile Settings')
    await page.waitForFunction(() => document.body.textContent.includes('Choose Your Authentication Method'))
  },
  sessions: async (page) => {
    await ROADS.profile(page)
    await page.waitForFunction(() => document.body.textContent.includes('2 active devices'))
    await page.evaluate(() => {
      const row = [...document.querySelectorAll('.quorvel-profile-row')].find((r) => r.textContent.includes('Active Sessions'))
      row.querySelector('button').click()
    })
    await page.waitForFunction(() => document.querySelector('.quorvel-session-card'))
  },
}

async function render(page, road) {
  await signIn(page)
  await ROADS[road](page)
  // Entrance transitions and the level ring's animation have ended.
  await settled(page)
  return page.screenshot({ animations: 'disabled', caret: 'hide' })
}

describe('Chromium 102 and the current Chromium render the account dialogs alike', () => {
  for (const road of Object.keys(ROADS)) {
    it(road, async () => {
      const context = await newContext(current, { colorScheme: 'light', viewport: VIEWPORT })
      await injectBridge(context)
      await context.addInitScript((baseUrl) => {
        window.__QUORVEL_CONFIG__ = { baseUrl }
      }, service.url)
      try {
        const now = await render(await context.newPage(), road)
        const old = await render(qt.page, road)
        await fs.mkdir(shotsDir, { recursive: true })
        await fs.writeFile(`${shotsDir}/engine102-account-${road}.png`, old)
        await fs.writeFile(`${shotsDir}/current-account-${road}.png`, now)
        const difference = pixelDifference(decodePng(now), decodePng(old))
        assert.ok(difference < 0.02, `${(difference * 100).toFixed(2)} % of the pixels differ`)
      } finally {
        await context.close()
      }
    })
  }
})
