import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserFixture, keys } from './support.mjs'

const web = browserFixture()

async function openCountdown(query, replies = {}) {
  const { context, page } = await web.open(`/countdown${query}`, { label: 'countdown', replies, viewport: { width: 1280, height: 800 }, clock: true })
  await page.getByText('Execute Now').waitFor()
  return { context, page }
}

const answers = async (page) => (await keys(page)).filter((k) => k === 'confirm_action' || k === 'cancel_action' || k === 'plugin:window|close')
const count = (page) => page.getByTestId('countdown-number').innerText()

describe('countdown view in a real browser', () => {
  it('counts down once a second after 50 ms and confirms 500 ms after zero', async () => {
    const { context, page } = await openCountdown('?action=lock&duration=3')
    assert.equal(await count(page), '3')
    await page.clock.runFor(1060)
    assert.equal(await count(page), '2')
    await page.clock.runFor(2000)
    assert.equal(await count(page), '0')
    assert.deepEqual(await answers(page), [])
    await page.clock.runFor(480)
    assert.deepEqual(await answers(page), [])
    await page.clock.runFor(40)
    assert.deepEqual(await keys(page), ['get_system_accent_color', 'confirm_action', 'plugin:window|close'])
    const confirm = (await page.evaluate(() => window.__BELVARRO_MOCK__.calls)).find((c) => c.key === 'confirm_action')
    assert.deepEqual(confirm.args, { action: 'lock' })
    await context.close()
  })

  it('Enter while Cancel has the focus cancels, and nothing confirms afterwards', async () => {
    const { context, page } = await openCountdown('?action=shutdown&duration=2')
    await page.getByRole('button', { name: 'Cancel' }).focus()
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel')
    await page.keyboard.press('Enter')
    await page.clock.runFor(10000)
    assert.deepEqual(await answers(page), ['cancel_action', 'plugin:window|close'])
    await context.close()
  })

  it('Enter with no button focused confirms; a held Enter sends one confirm', async () => {
    const { context, page } = await openCountdown('?action=restart', { confirm_action: { value: null, delay: 300 } })
    await page.keyboard.down('Enter')
    for (let i = 0; i < 8; i++) await page.keyboard.down('Enter')
    await page.clock.runFor(400)
    for (let i = 0; i < 8; i++) await page.keyboard.down('Enter')
    await page.keyboard.up('Enter')
    await page.clock.runFor(15000)
    assert.deepEqual(await answers(page), ['confirm_action', 'plugin:window|close'])
    await context.close()
  })

  it('a held Enter on the focused Execute Now button sends one confirm even when it is refused', async () => {
    const { context, page } = await openCountdown('?action=hibernate', { confirm_action: { error: 'Unknown action: hibernate' } })
    await page.getByRole('button', { name: 'Execute Now' }).focus()
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Execute Now')
    await page.keyboard.down('Enter')
    for (let i = 0; i < 8; i++) await page.keyboard.down('Enter')
    await page.keyboard.up('Enter')
    await page.getByText('Execute Now').click()
    await page.clock.runFor(15000)
    assert.deepEqual(await answers(page), ['confirm_action'])
    assert.equal(await page.getByText('System Action').count(), 1)
    await context.close()
  })

  it('Escape in the pause at zero drops the pending confirm', async () => {
    const { context, page } = await openCountdown('?action=sleep&duration=1')
    await page.clock.runFor(1200)
    assert.equal(await count(page), '0')
    await page.keyboard.press('Escape')
    await page.clock.runFor(5000)
    assert.deepEqual(await answers(page), ['cancel_action', 'plugin:window|close'])
    await context.close()
  })

  it('a double click on Execute Now confirms once and a later Cancel does nothing', async () => {
    const { context, page } = await openCountdown('?action=lock', { confirm_action: { value: null, delay: 200 } })
    await page.getByText('Execute Now').dblclick()
    await page.getByRole('button', { name: 'Cancel' }).click()
    await page.clock.runFor(300)
    await page.getByRole('button', { name: 'Cancel' }).click({ timeout: 1000 }).catch(() => {})
    await page.clock.runFor(15000)
    assert.deepEqual(await answers(page), ['confirm_action', 'plugin:window|close'])
    await context.close()
  })

  it('a click beside the panel cancels, a click on the panel does not', async () => {
    const { context, page } = await openCountdown('?action=lock')
    await page.locator('.countdown-message').click()
    assert.deepEqual(await answers(page), [])
    await page.mouse.click(20, 20)
    await page.clock.runFor(10)
    assert.deepEqual(await answers(page), ['cancel_action', 'plugin:window|close'])
    await context.close()
  })
})
