// The same checks as usability.test.mjs in the program's own engine, Chromium 102 (the Qt
// WebEngine host), which reports a light system scheme whatever theme the user picked: sliders
// under the real mouse, readable text in both themes, rings for the keyboard only.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { clickTab, injectBridge, launchQtEngine, lowContrastTexts, startServer, trackBox } from './support.mjs'

const LABELS = { '': 'main', toast: 'toast_0', countdown: 'countdown' }
const PROFILES = [
  { name: 'door', title: 'Ding Dong!', message: "Someone's at the door", sound_path: '/snd/door.wav', image_path: null, enabled: true, volume: 0.8, muted: false },
  { name: 'mail', title: 'Mail', message: 'New mail', sound_path: null, image_path: null, enabled: true, volume: 0.3, muted: true },
]

let server
let qt

before(async () => {
  server = await startServer()
  qt = await launchQtEngine({ width: 900, height: 700 })
  await injectBridge(qt.context, {
    label: LABELS,
    replies: {
      get_connection_status: { value: { connected: false, message: 'Connecting...' } },
      get_notification_profiles: { value: PROFILES },
    },
  })
})

after(async () => {
  await qt?.close()
  await server?.close()
})

const page = () => qt.page
const sent = (key) => page().evaluate((k) => window.__BELVARRO_MOCK__.callsOf(k).map((c) => c.args), key)

async function open(theme, { width = 900, height = 700 } = {}) {
  await page().setViewportSize({ width, height })
  await page().goto(`${server.origin}/blank-for-storage`)
  await page().evaluate((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
  await page().goto(`${server.origin}/`)
  await page().waitForFunction(() => window.__BELVARRO_MOCK__?.calls.some((c) => c.key === 'show_window'))
}

describe('Chromium 102: sliders under the mouse', () => {
  it('a click on the track saves the value under the pointer once', async () => {
    await open('dark')
    await clickTab(page(), 'Settings')
    const box = await trackBox(page(), '[data-testid="idle_timeout"]')
    await page().mouse.click(box.x + box.width * 0.5, box.y)
    await page().waitForFunction(() => window.__BELVARRO_MOCK__.callsOf('update_config').length > 0)
    await page().waitForTimeout(300)
    assert.deepEqual((await sent('update_config')).map((a) => a.config.triggers.idle_timeout), [480])
  })

  it('a drag on a profile volume follows the pointer and ends on the value under it', async () => {
    await open('dark')
    await clickTab(page(), 'Notifications')
    const box = await trackBox(page(), '[data-testid="profile-volume"]')
    await page().mouse.move(box.x + box.width * 0.1, box.y)
    await page().mouse.down()
    for (let i = 1; i <= 8; i++) await page().mouse.move(box.x + box.width * (0.1 + 0.1 * i), box.y)
    await page().mouse.up()
    await page().waitForTimeout(300)
    const volumes = (await sent('update_notification_profile')).map((a) => a.profile.volume)
    assert.equal(volumes[0], 0.1)
    assert.equal(volumes.at(-1), 0.9)
    for (let i = 1; i < volumes.length; i++) assert.ok(volumes[i] > volumes[i - 1], String(volumes))
  })
})

describe('Chromium 102: readable text', () => {
  for (const theme of ['light', 'dark']) {
    it(`every text of Home, Notifications and Settings meets AA in the ${theme} theme`, async () => {
      await open(theme, { width: 900, height: 2600 })
      const failures = {}
      for (const tab of ['Home', 'Notifications', 'Settings']) {
        await clickTab(page(), tab)
        const found = await lowContrastTexts(page())
        if (found.length) failures[tab] = found
      }
      assert.deepEqual(failures, {}, JSON.stringify(failures, null, 1))
    })
  }
})

describe('Chromium 102: focus rings', () => {
  it('a clicked tab shows no ring; a tab reached by the keyboard shows one', async () => {
    await open('dark')
    await clickTab(page(), 'Logs')
    const clicked = await page().evaluate(() => ({
      focused: document.activeElement?.getAttribute('role'),
      outline: getComputedStyle(document.activeElement).outlineStyle,
    }))
    assert.deepEqual(clicked, { focused: 'tab', outline: 'none' })
    // The strip is one Tab stop: the arrow keys move between its tabs.
    await page().keyboard.press('ArrowDown')
    const moved = await page().evaluate(() => ({
      focused: document.activeElement?.textContent.trim(),
      outline: getComputedStyle(document.activeElement).outlineStyle,
      width: getComputedStyle(document.activeElement).outlineWidth,
    }))
    assert.equal(moved.focused, 'Settings', JSON.stringify(moved))
    assert.notEqual(moved.outline, 'none', JSON.stringify(moved))
  })
})
