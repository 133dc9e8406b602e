// The account button's road in Chromium 102 (Qt WebEngine 6.4, the program's own engine), against
// no service and against the test account service.
import { after, before, beforeEach, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs/promises'
import { launchQtEngine, shotsDir, startServer } from './support.mjs'
import * as account from './account-support.mjs'
import { startFakeAccountService } from '../src/account/testing/fake-service.mjs'

const PASSWORD = 'engine-102-password'
let server
let qt
let page
let service

before(async () => {
  server = await startServer()
  service = await startFakeAccountService({ origin: server.origin })
  qt = await launchQtEngine()
  await account.prepareContext(qt.context)
  page = qt.page
})

after(async () => {
  await qt?.close()
  await service?.close()
  await server?.close()
})

beforeEach(() => {
  account.resetService(service, { email: 'ada@example.com', password: PASSWORD, first_name: 'Ada', last_name: 'Lovelace' })
})

async function openSignIn() {
  await account.openDialog(page)
  await page.waitForFunction(() => document.querySelector('input[type="email"]'))
}

async function shot(name) {
  await fs.mkdir(shotsDir, { recursive: true })
  await fs.writeFile(`${shotsDir}/${name}.png`, await page.screenshot({ animations: 'disabled', caret: 'hide' }))
}

describe('account sign-in in Chromium 102', () => {
  it('without a service: "Sign In", no providers, the network error, still signed out', async () => {
    await account.openMain(page, server.origin)
    await account.waitForText(page, 'Sign In')
    await openSignIn()
    assert.equal((await account.bodyText(page)).includes('Continue with'), false)
    await account.signIn(page, 'someone@example.com', 'anything')
    const expected = await account.networkErrorText(page)
    await page.waitForFunction((t) => document.querySelector('[role="alert"]')?.textContent.includes(t), expected)
    assert.match(await account.alertText(page), new RegExp(expected))
    await shot('engine102-account-network-error')
    await account.clickSelector(page, 'button[aria-label="Close modal"]')
    await account.waitForNoText(page, 'Welcome')
    assert.match(await account.sidebarText(page), /Sign In/)
  })

  it('with two providers and a user: the provider buttons, then a sign-in that shows the card', async () => {
    service.state.providers = account.PROVIDERS
    await account.openMain(page, server.origin, { config: { baseUrl: service.url } })
    await openSignIn()
    await account.waitForText(page, 'Continue with Google')
    assert.match(await account.bodyText(page), /Continue with Github[\s\S]*Or sign in with email/)
    await shot('engine102-account-providers')
    await account.signIn(page, 'ada@example.com', 'wrong')
    await account.waitForText(page, 'Invalid email or password')
    await account.signIn(page, 'ada@example.com', PASSWORD)
    await page.waitForFunction(() => document.querySelector('[aria-label="User menu"]'))
    await account.waitForNoText(page, 'Welcome')
    assert.match(await account.sidebarText(page), /Ada Lovelace/)
    await shot('engine102-account-signed-in')
  })

  it('refuses a javascript: provider address', async () => {
    service.state.providers = [{ id: 'evil', name: 'evil', enabled: true, auth_url: 'javascript:window.__followed=true' }]
    await account.openMain(page, server.origin, { config: { baseUrl: service.url } })
    await openSignIn()
    await account.clickSelector(page, '[data-provider="evil"]')
    await account.waitForText(page, `OAuth provider 'evil' refused: its sign-in address uses "javascript:", not https`)
    assert.equal(await page.evaluate(() => window.__followed ?? false), false)
  })
})
