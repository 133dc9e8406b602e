// Second-factor management in a real Chromium against the test account service: the
// authenticator app with its QR code, e-mailed codes, a passkey through Chromium's virtual
// authenticator, the failure texts of key registration, and the backup codes file.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs/promises'
import jsQR from 'jsqr'
import { accountWorldFixture, addUser, openMfa, signedInPage } from './account-profile-support.mjs'
import { decodePng, screenshot } from './support.mjs'

const world = accountWorldFixture()

const setupDialog = (page, title) => page.getByRole('dialog').filter({ has: page.getByRole('heading', { name: title, exact: true }) })

async function startSetup(dialog, option) {
  await dialog.locator('.quorvel-mfa-option', { hasText: option }).getByRole('button', { name: 'Setup' }).click()
}

async function typeCode(dialog, code) {
  await dialog.locator('input').first().click()
  await dialog.page().keyboard.type(code)
}

describe('authenticator app', () => {
  it('draws a QR code that decodes to the enrolment address, verifies and shows the backup codes', async () => {
    const user = addUser(world)
    const { context, page, consoleLines } = await signedInPage(world, user)
    const { dialog } = await openMfa(page)
    await startSetup(dialog, 'Authenticator App')
    const setup = setupDialog(page, 'Setup Authenticator App')
    const continueButton = setup.getByRole('button', { name: 'Continue' })
    assert.equal(await continueButton.isDisabled(), true)
    await setup.getByLabel('Device Name').fill('  Work Phone  ')
    await continueButton.click()
    const image = setup.getByAltText('TOTP QR Code')
    await image.waitFor()
    const device = user.devices[0]
    assert.equal(device.device_name, 'Work Phone')
    const src = await image.getAttribute('src')
    assert.match(src, /^data:image\/png;base64,/)
    const png = decodePng(Buffer.from(src.split(',')[1], 'base64'))
    assert.deepEqual([png.width, png.height], [192, 192])
    const decoded = jsQR(new Uint8ClampedArray(png.data), png.width, png.height)
    assert.equal(decoded?.data, `otpauth://totp/Quorvel:${encodeURIComponent(user.email)}?secret=${device.secret}&issuer=Quorvel`)
    assert.deepEqual(await image.evaluate((el) => [el.clientWidth, el.clientHeight]), [200, 200])
    await setup.getByText(device.secret, { exact: true }).waitFor()
    await setup.getByText('Save Your Backup Codes').waitFor()
    await screenshot(page, 'account-totp-qr')
    await setup.getByRole('button', { name: "I've Added It" }).click()
    await typeCode(setup, '000000')
    await setup.getByText('Invalid TOTP code').waitFor()
    await setup.locator('input').first().click()
    for (let i = 0; i < 6; i++) await page.keyboard.press('Backspace')
    await typeCode(setup, '123456')
    await setup.getByText('TOTP Setup Complete!').waitFor()
    await setup.getByText('aaaa-1111').waitFor()
    await setup.getByRole('button', { name: 'Done' }).click()
    await dialog.locator('.quorvel-mfa-device', { hasText: 'Work Phone' }).waitFor()
    for (const secret of [device.secret, 'aaaa-1111', 'bbbb-2222']) {
      assert.ok(!consoleLines.some((line) => line.includes(secret)), `the console carries ${secret}`)
    }
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))
    assert.ok(!stored.includes(device.secret) && !stored.includes('aaaa-1111'))
    await context.close()
  })

  it('starts at step 1 with an empty name when opened again', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    const { dialog } = await openMfa(page)
    await startSetup(dialog, 'Authenticator App')
    const setup = setupDialog(page, 'Setup Authenticator App')
    await setup.getByLabel('Device Name').fill('Phone')
    await setup.getByRole('button', { name: 'Continue' }).click()
    await setup.getByAltText('TOTP QR Code').waitFor()
    await setup.getByRole('button', { name: 'Close modal' }).click()
    await dialog.getByRole('tab', { name: 'Add Device' }).click()
    await startSetup(dialog, 'Authenticator App')
    assert.equal(await setup.getByLabel('Device Name').inputValue(), '')
    await context.close()
  })
})

describe('e-mailed codes', () => {
  it('sends a code, counts the resend wait down once a second, and verifies', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user, { clock: true })
    const { dialog } = await openMfa(page)
    await startSetup(dialog, 'Email Verification')
    const setup = setupDialog(page, 'Setup Email 2FA')
    await setup.getByRole('button', { name: 'Setup Email 2FA' }).click()
    await setup.getByText('Device name is required').waitFor()
    await setup.getByLabel('Device Name').fill('Personal Email')
    // From here the page's timers move only when the test says so.
    await page.clock.pauseAt(Date.now() + 60_000)
    await setup.getByRole('button', { name: 'Setup Email 2FA' }).click()
    await setup.getByText('Code Sent!').waitFor()
    assert.equal(world.service.calls('/api/v1/mfa/email/send').length, 1)
    const resend = setup.getByRole('button', { name: /^Resend/ })
    assert.equal((await resend.textContent()).trim(), 'Resend in 30s')
    assert.equal(await resend.isDisabled(), true)
    await page.clock.runFor(1000)
    assert.equal((await resend.textContent()).trim(), 'Resend in 29s')
    await page.clock.runFor(29_000)
    assert.equal((await resend.textContent()).trim(), 'Resend Code')
    await page.clock.resume()
    await resend.click()
    await setup.getByRole('button', { name: 'Resend in 30s' }).waitFor()
    assert.equal(world.service.calls('/api/v1/mfa/email/send').length, 2)
    await typeCode(setup, '111111')
    await setup.getByText('Invalid verification code').waitFor()
    await setup.locator('input').first().click()
    for (let i = 0; i < 6; i++) await page.keyboard.press('Backspace')
    await typeCode(setup, '654321')
    await setup.getByText('Email 2FA Setup Complete!').waitFor()
    await setup.getByRole('button', { name: 'Done' }).click()
    await dialog.locator('.quorvel-mfa-device', { hasText: 'Personal Email' }).waitFor()
    await context.close()
  })
})

describe('security keys and passkeys', () => {
  async function withAuthenticator(context, page, options = {}) {
    const cdp = await context.newCDPSession(page)
    await cdp.send('WebAuthn.enable')
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2',
        transport: 'internal',
        hasResidentKey: true,
        hasUserVerification: true,
        isUserVerified: true,
        automaticPresenceSimulation: true,
        ...options,
      },
    })
    return { cdp, authenticatorId }
  }

  async function registerPasskey(page, dialog, name) {
    await startSetup(dialog, 'Passkey')
    const setup = setupDialog(page, 'Setup Passkey')
    await setup.getByLabel('Device Name').fill(name)
    await setup.getByRole('button', { name: 'Continue' }).click()
    await setup.getByText('• Your browser will prompt you to create a passkey').waitFor()
    await setup.getByRole('button', { name: 'Register Key' }).click()
    return setup
  }

  it('registers a passkey with the passkey options through the virtual authenticator', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    await page.evaluate(() => {
      const create = navigator.credentials.create.bind(navigator.credentials)
      navigator.credentials.create = (options) => {
        const p = options.publicKey
        window.__creation = { timeout: p.timeout, authenticatorSelection: p.authenticatorSelection, attestation: p.attestation, algorithms: p.pubKeyCredParams.map((c) => c.alg), rp: p.rp }
        return create(options)
      }
    })
    const { cdp, authenticatorId } = await withAuthenticator(context, page)
    const { dialog } = await openMfa(page)
    const setup = await registerPasskey(page, dialog, 'Laptop passkey')
    await setup.getByText('Hardware Key Setup Complete!').waitFor()
    await setup.getByText('key1-aaaa').waitFor()
    const [registration] = world.service.state.hardwareRegistrations
    assert.deepEqual(registration.start, { device_name: 'Laptop passkey', device_type: 'passkey' })
    const credential = registration.credential
    assert.equal(credential.type, 'public-key')
    assert.ok(Array.isArray(credential.rawId) && credential.rawId.every((n) => Number.isInteger(n)))
    assert.ok(Array.isArray(credential.response.attestationObject))
    const clientData = JSON.parse(Buffer.from(credential.response.clientDataJSON).toString('utf8'))
    assert.equal(clientData.type, 'webauthn.create')
    assert.equal(Buffer.from(clientData.challenge, 'base64url').toString('base64'), registration.challenge.challenge)
    assert.equal(Buffer.from(credential.rawId).toString('base64url'), credential.id)
    assert.deepEqual(await page.evaluate(() => window.__creation), {
      timeout: 300000,
      authenticatorSelection: { residentKey: 'required', requireResidentKey: true, userVerification: 'required' },
      attestation: 'none',
      algorithms: [-7, -35, -36, -257, -258, -259, -37, -38, -39, -8],
      rp: { name: 'Quorvel Accounts' },
    })
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId })
    assert.equal(credentials.length, 1)
    assert.equal(credentials[0].isResidentCredential, true)
    await screenshot(page, 'account-passkey-done')
    await context.close()
  })

  it('words registration failures for the user', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    await withAuthenticator(context, page, { isUserVerified: false })
    const { dialog } = await openMfa(page)
    const cases = [
      [
        'the authenticator refuses (Chromium: "timed out or was not allowed", with a link to the WebAuthn text)',
        () => {},
        'This hardware key may already be registered or cannot be used. Try a different key or contact support.',
      ],
      ['the challenge is not an object', () => (world.service.state.nextChallenge = 'abc'), 'Invalid challenge received from server'],
      [
        'the challenge cannot become creation options',
        () => (world.service.state.nextChallenge = { excludeCredentials: [null] }),
        'WebAuthn is not supported in this browser. Please use Chrome, Firefox, Safari, or Edge.',
      ],
      [
        'the service refuses to start',
        () => world.service.script('POST', '/api/v1/mfa/hardware/start-registration', { status: 503, body: { message: 'Key service offline' } }),
        'Key service offline',
      ],
    ]
    for (const [what, arrange, text] of cases) {
      delete world.service.state.nextChallenge
      arrange()
      const setup = await registerPasskey(page, dialog, 'Key')
      await setup.getByText('Registration Failed').waitFor()
      assert.equal((await setup.locator('.quorvel-key-failure').textContent()).trim(), text, what)
      await setup.getByRole('button', { name: 'Close', exact: true }).click()
      await setup.waitFor({ state: 'detached' })
    }
    await context.close()
  })
})

describe('backup codes and removal', () => {
  it('shows codes only after "Yes, Regenerate" and downloads them as the text file', async () => {
    const user = addUser(world, {
      devices: [{ id: 'totp-1', device_type: 'totp', name: 'Work Phone', device_name: 'Work Phone', is_active: true, verified: true, created_at: new Date(Date.now() - 3 * 86_400_000).toISOString(), backup_codes: ['old0-0000'] }],
    })
    const { context, page, consoleLines } = await signedInPage(world, user)
    const { dialog } = await openMfa(page)
    const card = dialog.locator('.quorvel-mfa-device', { hasText: 'Work Phone' })
    await card.getByText('Added 3d ago').waitFor()
    await card.getByRole('button', { name: 'View Backup Codes' }).click()
    const codes = setupDialog(page, 'Backup Codes')
    await codes.getByText('Important Security Information').waitFor()
    assert.equal(await codes.locator('.quorvel-backup-code').count(), 0)
    assert.equal(await codes.getByText('old0-0000').count(), 0)
    await codes.getByRole('button', { name: 'Regenerate Codes' }).click()
    await codes.getByText('Regenerate Backup Codes?').waitFor()
    await codes.getByRole('button', { name: 'Cancel' }).click()
    assert.equal(await codes.locator('.quorvel-backup-code').count(), 0)
    assert.equal(world.service.calls('/api/v1/mfa/backup-codes/regenerate').length, 0)
    await codes.getByRole('button', { name: 'Regenerate Codes' }).click()
    await codes.getByRole('button', { name: 'Yes, Regenerate' }).click()
    await codes.getByText('Your Backup Codes').waitFor()
    const fresh = user.devices[0].backup_codes
    assert.deepEqual(await codes.locator('.quorvel-backup-code').allTextContents(), fresh)
    const [download] = await Promise.all([page.waitForEvent('download'), codes.getByRole('button', { name: 'Download' }).click()])
    const today = new Date().toISOString().slice(0, 10)
    assert.equal(download.suggestedFilename(), `quorvel-backup-codes-Work Phone-${today}.txt`)
    const lines = (await fs.readFile(await download.path(), 'utf8')).split('\n')
    assert.deepEqual(lines.slice(0, 4), ['Quorvel Account Backup Codes', '='.repeat(28), '', 'Device: Work Phone'])
    assert.match(lines[4], /^Generated: .+/)
    assert.deepEqual(lines.slice(5, 12), ['', 'IMPORTANT:', '- Each code can only be used once', '- Store these codes in a safe place', '- Use these if you lose access to your authenticator', '', 'Backup Codes:'])
    assert.deepEqual(lines.slice(12), [...fresh.map((c, i) => `${i + 1}. ${c}`), '', '='.repeat(28)])
    await screenshot(page, 'account-backup-codes')
    for (const code of fresh) assert.ok(!consoleLines.some((line) => line.includes(code)))
    await codes.getByRole('button', { name: 'Done' }).click()
    await context.close()
  })

  it('removes a device after the confirmation', async () => {
    const user = addUser(world, {
      devices: [{ id: 'mail-1', device_type: 'email', name: 'Inbox', device_name: 'Inbox', is_active: true, verified: true, created_at: new Date().toISOString() }],
    })
    const { context, page } = await signedInPage(world, user)
    const { dialog } = await openMfa(page)
    const card = dialog.locator('.quorvel-mfa-device', { hasText: 'Inbox' })
    await card.getByRole('button', { name: 'Remove' }).click()
    const confirm = setupDialog(page, 'Remove Email Verification?')
    await confirm.getByText('Are you sure you want to remove this email verification? You will no longer be able to use it for authentication.').waitFor()
    await confirm.getByRole('button', { name: 'Cancel' }).click()
    await confirm.waitFor({ state: 'detached' })
    assert.equal(world.service.calls('/api/v1/mfa/device/disable').length, 0)
    await card.getByRole('button', { name: 'Remove' }).click()
    await confirm.getByRole('button', { name: 'Remove Device' }).click()
    await card.waitFor({ state: 'detached' })
    await confirm.waitFor({ state: 'detached' })
    await dialog.getByText('No MFA Devices').or(dialog.getByText('Choose Your Authentication Method')).first().waitFor()
    assert.deepEqual(world.service.calls('/api/v1/mfa/device/disable')[0].body, { device_id: 'mail-1' })
    await context.close()
  })
})
