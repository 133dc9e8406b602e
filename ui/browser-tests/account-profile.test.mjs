// The profile, sessions and settings dialogs in a real Chromium against the test account service.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { accountWorldFixture, addUser, openProfile, pngBytes, signedInPage } from './account-profile-support.mjs'
import { screenshot } from './support.mjs'

const world = accountWorldFixture()

const calls = (path, method = 'POST') => world.service.calls(path, method)

describe('profile dialog', () => {
  it('loads the profile, saves changed names and shows initials "U" without names', async () => {
    const user = addUser(world, { first_name: '', last_name: '' })
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    await dialog.getByText('U', { exact: true }).waitFor()
    assert.equal(await dialog.getByRole('button', { name: 'Save changes' }).count(), 0)
    await dialog.getByLabel('First name').fill('Grace')
    await dialog.getByLabel('Last name').fill('Hopper')
    await dialog.getByRole('button', { name: 'Save changes' }).click()
    await dialog.getByText('Profile updated successfully').waitFor()
    assert.deepEqual(calls('/api/v1/user/profile').at(-1).body, { first_name: 'Grace', last_name: 'Hopper' })
    await dialog.getByText('GH', { exact: true }).waitFor()
    assert.equal(await dialog.getByRole('button', { name: 'Save changes' }).count(), 0)
    await screenshot(page, 'account-profile')
    await context.close()
  })

  it('changes the e-mail address: disabled cases, field-bound errors, then success', async () => {
    const user = addUser(world)
    addUser(world, { email: 'grace@example.com' })
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    const section = dialog.locator('.quorvel-profile-section', { hasText: 'Email Address' })
    await section.getByRole('button', { name: 'Change' }).click()
    const update = section.getByRole('button', { name: 'Update Email' })
    const address = section.getByLabel('New email address')
    const password = section.getByLabel('Current password')
    for (const [value, pw] of [['ada.example.com', 'x'], ['ada@example.com', 'x'], ['new@example.com', '']]) {
      await address.fill(value)
      await password.fill(pw)
      assert.equal(await update.isDisabled(), true, `${value} / ${pw}`)
    }
    await address.fill('new@example.com')
    await password.fill('wrong')
    await update.click()
    await section.getByText('Invalid password').waitFor()
    await address.fill('grace@example.com')
    await password.fill(user.password)
    await update.click()
    await section.getByText('This email is already in use').waitFor()
    assert.equal(await dialog.locator('.quorvel-profile-banner--error').count(), 0)
    world.service.script('POST', '/api/v1/user/change-email', { status: 503, body: { message: 'Mail service down' } })
    await address.fill('new@example.com')
    await update.click()
    await dialog.locator('.quorvel-profile-banner--error', { hasText: 'Mail service down' }).waitFor()
    await update.click()
    await dialog.getByText('Verification sent to new@example.com').waitFor()
    assert.equal(await section.getByLabel('New email address').count(), 0)
    await section.getByText('new@example.com', { exact: true }).waitFor()
    await context.close()
  })

  it('keeps the username rules and places "taken" and "30 days" failures', async () => {
    const user = addUser(world)
    addUser(world, { email: 'grace@example.com', username: 'grace' })
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    const section = dialog.locator('.quorvel-profile-section', { hasText: 'Username' })
    await section.getByRole('button', { name: 'Change' }).click()
    const field = section.getByPlaceholder('Enter username (3-30 characters)')
    assert.equal(await field.inputValue(), 'ada')
    const update = section.getByRole('button', { name: 'Update Username' })
    for (const value of ['ab', 'a'.repeat(31), 'with blank', '', 'ada']) {
      await field.fill(value)
      assert.equal(await update.isDisabled(), true, JSON.stringify(value))
    }
    await field.fill('grace')
    await update.click()
    await section.getByText('Username is already taken').waitFor()
    const end = new Date(Date.now() + 12 * 86_400_000).toISOString()
    world.service.script('POST', '/api/v1/user/username', { status: 429, body: { cooldown_end: end } })
    await field.fill('ada_99')
    await update.click()
    await dialog.locator('.quorvel-profile-banner--error', { hasText: 'once every 30 days' }).waitFor()
    assert.equal(await section.getByPlaceholder('Enter username (3-30 characters)').count(), 0)
    await section.getByRole('button', { name: 'Change' }).click()
    await section.getByPlaceholder('Enter username (3-30 characters)').fill('ada_99')
    await section.getByRole('button', { name: 'Update Username' }).click()
    await dialog.getByText('Username changed to ada_99').waitFor()
    await section.getByText('ada_99', { exact: true }).waitFor()
    await context.close()
  })

  it('shows the cooldown on the username button and refuses to open the form', async () => {
    const user = addUser(world, { username_cooldown_end: new Date(Date.now() + 3 * 86_400_000 - 60_000).toISOString() })
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    const button = dialog.getByRole('button', { name: 'Wait 3 days to change' })
    await button.waitFor()
    assert.equal(await button.isDisabled(), true)
    await context.close()
  })

  it('changes the password only when the service accepts it', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    const section = dialog.locator('.quorvel-profile-section', { hasText: 'Security Settings' })
    await section.getByText('Last updated 1 year ago').waitFor()
    await section.getByRole('button', { name: 'Change' }).first().click()
    const update = section.getByRole('button', { name: 'Update Password' })
    await section.getByLabel('Current password').fill('wrong')
    await section.getByLabel('New password', { exact: true }).fill('1234567')
    await section.getByLabel('Confirm new password').fill('1234567')
    assert.equal(await update.isDisabled(), true)
    await section.getByLabel('New password', { exact: true }).fill('12345678')
    assert.equal(await update.isDisabled(), true)
    await section.getByLabel('Confirm new password').fill('12345678')
    await update.click()
    await dialog.locator('.quorvel-profile-banner--error', { hasText: 'Current password is incorrect' }).waitFor()
    assert.equal(world.service.state.passwordChanges.length, 0)
    await section.getByLabel('Current password').fill(user.password)
    await update.click()
    await dialog.getByText('Password updated successfully').waitFor()
    assert.equal(await section.getByLabel('Confirm new password').count(), 0)
    assert.equal(user.password, '12345678')
    await context.close()
  })
})

describe('avatar upload', () => {
  async function chooseAndSave(page, dialog) {
    await dialog.locator('.quorvel-profile-file').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: await pngBytes(page, 600, 300) })
    await dialog.getByText('Edit Avatar').waitFor()
    await dialog.getByRole('button', { name: 'Save Avatar' }).click()
  }

  it('after one 401 refreshes once, sends the editor JPEG again and shows the new picture', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    world.service.script('POST', '/api/v1/user/avatar', { status: 401, body: { message: 'Token expired' } })
    await chooseAndSave(page, dialog)
    await dialog.getByText('Avatar updated successfully').waitFor()
    const uploads = world.service.state.avatarUploads
    assert.equal(calls('/api/v1/user/avatar').length, 2)
    assert.equal(calls('/api/v1/auth/refresh').length, 1)
    assert.equal(uploads.length, 1)
    assert.match(uploads[0].contentType, /^multipart\/form-data; boundary=/)
    assert.match(String(uploads[0].body), /name="avatar"; filename="avatar.jpg"\r\nContent-Type: image\/jpeg/)
    const img = dialog.locator('img.quorvel-profile-avatar-image')
    assert.equal(await img.getAttribute('src'), user.avatar_url)
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quorvel_auth_user')).avatar)
    assert.equal(stored, user.avatar_url)
    await context.close()
  })

  it('after two 401s shows "Authentication expired. Please sign in again."', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    world.service.script('POST', '/api/v1/user/avatar', { status: 401, times: 2, body: {} })
    await chooseAndSave(page, dialog)
    await dialog.locator('.quorvel-profile-banner--error', { hasText: 'Authentication expired. Please sign in again.' }).waitFor()
    assert.equal(calls('/api/v1/user/avatar').length, 2)
    assert.equal(calls('/api/v1/auth/refresh').length, 1)
    await context.close()
  })

  it('refuses a file that is not an image, or is over 5 MB, before anything is sent', async () => {
    const user = addUser(world)
    const { context, page } = await signedInPage(world, user)
    const dialog = await openProfile(page)
    const input = dialog.locator('.quorvel-profile-file')
    await input.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') })
    await dialog.getByText('Please select an image file').waitFor()
    await input.setInputFiles({ name: 'huge.png', mimeType: 'image/png', buffer: Buffer.alloc(5 * 1024 * 1024 + 1) })
    await dialog.getByText('File size must be less than 5MB').waitFor()
    assert.equal(await dialog.getByText('Edit Avatar').count(), 0)
    assert.equal(calls('/api/v1/user/avatar').length, 0)
    await context.close()
  })
})

describe('sessions and settings', () => {
  const AGENTS = {
    windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36',
    android: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0 Mobile Safari/537.36',
    mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Version/17.4 Safari/605.1.15',
  }
  const session = (id, agent, extra = {}) => ({
    id,
    user_agent: agent,
    ip_address: `192.0.2.${id.length}`,
    created_at: '2026-01-02T03:04:00Z',
    last_activity_at: new Date(Date.now() - 5 * 60_000).toISOString(),
    ...extra,
  })

  it('one session: no "End All Other Sessions" and no "End Session" for the current one', async () => {
    const user = addUser(world, { sessionList: [session('cur', AGENTS.windows, { is_current: true, city: 'Vienna', country: 'Austria' })] })
    const { context, page } = await signedInPage(world, user)
    const profile = await openProfile(page)
    await profile.getByText('1 active device', { exact: true }).waitFor()
    await profile.locator('.quorvel-profile-row', { hasText: 'Active Sessions' }).getByRole('button', { name: 'Manage' }).click()
    const dialog = page.getByRole('dialog').filter({ hasText: 'Manage your active devices' })
    await dialog.getByText('Windows PC').waitFor()
    await dialog.getByText('Vienna, Austria').waitFor()
    await dialog.getByText('Current', { exact: true }).waitFor()
    await dialog.getByText('Last active 5m ago').waitFor()
    assert.equal(await dialog.getByRole('button', { name: 'End Session' }).count(), 0)
    assert.equal(await dialog.getByRole('button', { name: 'End All Other Sessions' }).count(), 0)
    await context.close()
  })

  it('titles sessions from their agents and ends one, then all others', async () => {
    const user = addUser(world, {
      sessionList: [
        session('cur', AGENTS.windows, { is_current: true }),
        session('phone', AGENTS.android),
        session('laptop', AGENTS.mac, { device_name: null }),
        session('named', AGENTS.mac, { device_name: 'Studio Mac' }),
      ],
    })
    const { context, page } = await signedInPage(world, user)
    const profile = await openProfile(page)
    await profile.getByText('4 active devices').waitFor()
    await profile.locator('.quorvel-profile-row', { hasText: 'Active Sessions' }).getByRole('button', { name: 'Manage' }).click()
    const dialog = page.getByRole('dialog').filter({ hasText: 'Manage your active devices' })
    const titles = dialog.locator('.quorvel-session-title')
    await dialog.getByText('Mobile Device').waitFor()
    assert.deepEqual((await titles.allTextContents()).map((t) => t.replace(/\s+Current\s*$/, '').trim()), ['Windows PC', 'Mobile Device', 'Mac', 'Studio Mac'])
    await screenshot(page, 'account-sessions')
    await dialog.locator('[data-session-id="phone"]').getByRole('button', { name: 'End Session' }).click()
    await dialog.locator('[data-session-id="phone"]').waitFor({ state: 'detached' })
    assert.equal(calls('/api/v1/sessions/phone/revoke').length, 1)
    assert.ok(calls('/api/v1/sessions/phone/revoke')[0].headers['x-refresh-token'])
    await profile.getByText('3 active devices').waitFor()
    await dialog.getByRole('button', { name: 'End All Other Sessions' }).click()
    await dialog.locator('[data-session-id="laptop"]').waitFor({ state: 'detached' })
    await dialog.locator('[data-session-id="cur"]').waitFor()
    assert.equal(await dialog.locator('.quorvel-session-card').count(), 1)
    assert.equal(await dialog.getByRole('button', { name: 'End All Other Sessions' }).count(), 0)
    await profile.getByText('1 active device', { exact: true }).waitFor()
    await context.close()
  })

  it('saving the account settings closes the dialog even when the service fails', async () => {
    const user = addUser(world, { settings: { levelUpSounds: false } })
    const { context, page, consoleLines } = await signedInPage(world, user)
    const profile = await openProfile(page)
    await profile.getByRole('button', { name: 'Account settings' }).click()
    const dialog = page.getByRole('dialog').filter({ hasText: 'Audio Preferences' })
    const toggles = dialog.locator('button[aria-pressed]')
    assert.deepEqual(await toggles.evaluateAll((els) => els.map((e) => e.getAttribute('aria-pressed'))), ['false', 'true'])
    await toggles.nth(0).click()
    await dialog.getByRole('button', { name: 'Save Settings' }).click()
    await profile.getByText('Settings updated successfully').waitFor()
    await dialog.waitFor({ state: 'detached' })
    assert.deepEqual(calls('/api/v1/user/settings').at(-1).body, { settings: { levelUpSounds: true, milestoneSounds: true } })

    world.service.script('POST', '/api/v1/user/settings', { status: 500, body: {} })
    await profile.getByRole('button', { name: 'Account settings' }).click()
    await dialog.getByRole('button', { name: 'Save Settings' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.ok(consoleLines.some((l) => l.startsWith('Failed to save settings:')))
    await context.close()
  })
})
