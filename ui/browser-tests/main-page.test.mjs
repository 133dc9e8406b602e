import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserFixture, keys, settled, until, waitForCall } from './support.mjs'

const web = browserFixture()

const openMain = (options = {}) => web.open('/', { ...options, clock: true, ready: 'show_window' })

describe('main window start-up in a real browser', () => {
  it('sends the accent request first, then the start-up commands in order, then the update check after 5 s', async () => {
    const { context, page } = await openMain()
    assert.deepEqual(await keys(page), [
      'get_system_accent_color',
      'listen:window-moved',
      'listen:window-resized',
      'get_app_settings',
      'get_config',
      'listen:connection-status-changed',
      'listen:show-countdown',
      'listen:config-changed',
      'get_connection_status',
      'get_logs',
      'get_notification_profiles',
      'show_window',
    ])
    await page.clock.runFor(4900)
    assert.equal((await keys(page)).includes('check_for_updates'), false)
    await page.clock.runFor(200)
    assert.equal((await keys(page)).filter((k) => k === 'check_for_updates').length, 1)
    await context.close()
  })

  it('an unknown path renders nothing and sends only the accent request', async () => {
    const { context, page } = await web.open('/nowhere/at/all?x=1')
    // Once the accent colour is applied the root view has done its work; the router has none.
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--accent-color') !== '')
    await settled(page)
    assert.deepEqual(await keys(page), ['get_system_accent_color'])
    assert.equal((await page.locator('#app').innerText()).trim(), '')
    await context.close()
  })

  it('writes the accent shades as plain values that match the sRGB mixes, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      const { context, page } = await web.open('/', { theme, replies: { get_system_accent_color: { value: '#0078d4' } }, ready: 'show_window' })
      await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--accent-color') !== '')
      const shades = await page.evaluate(() => {
        const out = {}
        const probe = document.createElement('div')
        document.body.append(probe)
        for (const s of [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950]) {
          probe.style.color = `var(--kesno-quorvel-${s})`
          out[s] = getComputedStyle(probe).color
        }
        probe.remove()
        return out
      })
      const accent = [0, 120, 212]
      const expected = {
        50: [10, 255], 100: [20, 255], 200: [30, 255], 300: [40, 255], 400: [70, 255], 500: [100, 0],
        600: [85, 0], 700: [70, 0], 800: [55, 0], 900: [40, 0], 950: [25, 0],
      }
      for (const [shade, [share, partner]] of Object.entries(expected)) {
        const want = accent.map((c) => (c * share + partner * (100 - share)) / 100)
        const got = shades[shade].match(/[\d.]+/g).map(Number)
        want.forEach((w, i) => assert.ok(Math.abs(w - got[i]) <= 1, `${theme} shade ${shade}: ${shades[shade]} vs ${want}`))
      }
      // The tabs' active indicator takes the accent colour (the kit's primary token).
      const indicator = await page.evaluate(() => getComputedStyle(document.querySelector('.tab-underline')).backgroundColor)
      assert.equal(indicator, 'rgb(0, 120, 212)')
      await context.close()
    }
  })

  // The program's engine reports a light scheme whatever the user picked: the page follows the
  // kit theme that is shown, not the system scheme.
  for (const [scheme, theme, expected] of [
    ['light', 'dark', { background: 'rgba(51, 65, 85, 0.99)', text: 'rgb(248, 250, 252)', theme: 'dark' }],
    ['dark', 'light', { background: 'rgb(255, 255, 255)', text: 'rgb(33, 53, 71)', theme: 'light' }],
  ]) {
    it(`under a ${scheme} system scheme the ${theme} kit theme sets the page colours`, async () => {
      const { context, page } = await openMain({ colorScheme: scheme })
      await page.evaluate((t) => localStorage.setItem('quorvel-ui-theme', t), theme)
      await page.reload()
      await waitForCall(page, 'show_window')
      const colours = await page.evaluate(() => {
        const main = document.querySelector('.main')
        return { background: getComputedStyle(main).backgroundColor, text: getComputedStyle(main).color, theme: document.documentElement.dataset.theme }
      })
      assert.deepEqual(colours, expected)
      await context.close()
    })
  }

  it('shows log lines, profile texts and the badge as literal text', async () => {
    const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>'
    const { context, page } = await openMain({
      replies: {
        get_logs: { value: ['first', markup] },
        get_notification_profiles: {
          value: [{ name: markup, title: markup, message: markup, sound_path: `/s/${markup}.wav`, image_path: null, enabled: true, volume: 1, muted: false }],
        },
      },
    })
    await page.getByRole('tab', { name: 'Logs' }).click()
    const entries = await page.locator('.log-entry').allInnerTexts()
    assert.deepEqual(entries, ['first', markup])
    // Newest line on top.
    const [firstBox, secondBox] = await Promise.all([0, 1].map((i) => page.locator('.log-entry').nth(i).boundingBox()))
    assert.ok(secondBox.y < firstBox.y)
    await page.clock.runFor(300)
    await page.getByRole('tab', { name: 'Notifications' }).click()
    assert.equal(await page.locator('.action-title').innerText(), markup)
    assert.equal(await page.locator('.profile-info b, .profile-info img, .log-entry b').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
  })

  it('writes neither the broker password nor the access token to the console', async () => {
    const password = 'pw-Zq81-secret'
    const token = 'tok-Hk22-secret'
    const config = {
      homeassistant: { url: 'http://ha.lan:8123', access_token: token },
      mqtt: { broker: 'broker.lan', port: 1883, username: 'ha', password },
      triggers: { monitor_idle: true, idle_timeout: 300, monitor_screen_lock: true },
      actions: { allow_shutdown: true, allow_restart: true, allow_lock: true, allow_sleep: true, confirm_shutdown: true, confirm_restart: true },
    }
    const context = await web.context({ replies: { get_config: { value: config } } })
    const page = await context.newPage()
    const messages = []
    page.on('console', (message) => messages.push(message.text()))
    await page.goto(`${web.server.origin}/`)
    await waitForCall(page, 'show_window')
    await page.evaluate(() => window.__BELVARRO_MOCK__.emit('config-changed', null))
    await page.getByRole('tab', { name: 'Settings' }).click()
    const field = page.locator('[data-testid="mqtt-password"] input')
    await field.fill(`${password}-new`)
    await page.waitForFunction(() => window.__BELVARRO_MOCK__.callsOf('update_config').length > 0)
    // The save is logged once update_config has answered.
    await until(() => messages.some((m) => m.startsWith('Config saved:')))
    assert.ok(messages.some((m) => m.startsWith('Config saved:')))
    assert.ok(messages.some((m) => m.startsWith('Reloaded config:')))
    for (const message of messages) {
      assert.ok(!message.includes(password) && !message.includes(token), `console: ${message}`)
    }
    await context.close()
  })
})
