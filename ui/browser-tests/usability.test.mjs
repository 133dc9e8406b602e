// The pages as a person uses them, in a real Chromium with real mouse and keyboard input: sliders
// under the pointer, readable text in both themes and both system schemes, focus rings for the
// keyboard only, names for every control, the theme menu's Escape, blur that survives the build.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserFixture, contrast, lowContrastTexts, trackBox, waitForCall } from './support.mjs'

const LABELS = { '': 'main', toast: 'toast_0', countdown: 'countdown' }
const PROFILES = [
  { name: 'door', title: 'Ding Dong!', message: "Someone's at the door", sound_path: '/snd/door.wav', image_path: null, enabled: true, volume: 0.8, muted: false },
  { name: 'mail', title: 'Mail', message: 'New mail', sound_path: null, image_path: null, enabled: true, volume: 0.3, muted: true },
]
const REPLIES = {
  get_connection_status: { value: { connected: true, message: 'Connected to Home Assistant' } },
  get_logs: { value: ['Connected to Home Assistant!', 'Trigger sent: user_idle'] },
  get_notification_profiles: { value: PROFILES },
}

const web = browserFixture()

const openMain = ({ theme = 'dark', colorScheme = 'light', viewport } = {}) =>
  web.open('/', { theme, colorScheme, viewport, label: LABELS, replies: REPLIES, ready: 'show_window' })

// The tab strip ignores a click that comes within 200 ms of its previous move, as a person's quick
// second click would be; like a person, click again until the page changes.
async function openTab(page, name) {
  const title = page.locator('.page-title', { hasText: name })
  for (let attempt = 0; attempt < 20; attempt++) {
    await page.getByRole('tab', { name }).click()
    try {
      await title.waitFor({ timeout: 1000 })
      return
    } catch {}
  }
  await title.waitFor()
}

const argsOf = (page, key) => page.evaluate((k) => window.__BELVARRO_MOCK__.callsOf(k).map((c) => c.args), key)

describe('sliders under the mouse', () => {
  const CASES = [
    // a click at a fraction of the drawn track saves the value under the pointer, once
    { tab: 'Settings', slider: '[data-testid="idle_timeout"]', at: 0.5, key: 'update_config', value: (a) => a.config.triggers.idle_timeout, expect: 480 },
    { tab: 'Settings', slider: '[data-testid="masterVolume"]', at: 0.9, key: 'update_app_settings', value: (a) => a.settings.masterVolume, expect: 90 },
    { tab: 'Settings', slider: '[data-testid="countdownDuration"]', at: 0.8, key: 'update_app_settings', value: (a) => a.settings.countdownDuration, expect: 25 },
    { tab: 'Notifications', slider: '.profile-entry:nth-child(1) [data-testid="profile-volume"]', at: 0.3, key: 'update_notification_profile', value: (a) => a.profile.volume, expect: 0.3 },
  ]
  for (const c of CASES) {
    it(`a click at ${c.at * 100} % of ${c.slider} saves ${c.expect} once`, async () => {
      const { context, page } = await openMain()
      await openTab(page, c.tab)
      const box = await trackBox(page, c.slider)
      await page.mouse.click(box.x + box.width * c.at, box.y)
      await waitForCall(page, c.key)
      await page.waitForTimeout(300) // a second save would have been sent by now
      const saved = await argsOf(page, c.key)
      assert.deepEqual(saved.map(c.value), [c.expect])
      await context.close()
    })
  }

  it('a drag moves the value with the pointer and ends on the value under it', async () => {
    const { context, page } = await openMain()
    await openTab(page, 'Settings')
    const box = await trackBox(page, '[data-testid="masterVolume"]')
    await page.mouse.move(box.x + box.width * 0.2, box.y)
    await page.mouse.down()
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width * (0.2 + 0.05 * i), box.y)
    await page.mouse.up()
    await page.waitForTimeout(300)
    const saved = (await argsOf(page, 'update_app_settings')).map((a) => a.settings.masterVolume)
    assert.equal(saved[0], 20)
    assert.equal(saved.at(-1), 70)
    assert.ok(saved.length >= 5, `the drag saved its steps: ${saved}`)
    for (let i = 1; i < saved.length; i++) assert.ok(saved[i] > saved[i - 1], `each step saves a new value once: ${saved}`)
    assert.equal(await page.locator('[data-testid="masterVolume"] .slider-input').inputValue(), '70')
    await context.close()
  })
})

describe('readable text', () => {
  const VIEWS = [
    { name: 'Home', tab: 'Home' },
    { name: 'Notifications', tab: 'Notifications' },
    { name: 'Settings', tab: 'Settings' },
    { name: 'Logs', tab: 'Logs' },
  ]
  for (const colorScheme of ['light', 'dark']) {
    for (const theme of ['light', 'dark']) {
      it(`every text meets AA in the ${theme} theme under a ${colorScheme} system scheme`, async () => {
        // Tall enough that every setting is on screen and can be measured where it is painted.
        const { context, page } = await openMain({ theme, colorScheme, viewport: { width: 900, height: 2600 } })
        await page.waitForTimeout(500)
        const failures = {}
        for (const view of VIEWS) {
          await openTab(page, view.tab)
          await page.waitForTimeout(400)
          const found = await lowContrastTexts(page)
          if (found.length) failures[view.name] = found
        }
        await openTab(page, 'Notifications')
        await page.getByTestId('profile-edit').first().click()
        await page.getByRole('dialog').waitFor()
        await page.waitForTimeout(800)
        const modal = await lowContrastTexts(page)
        if (modal.length) failures.modal = modal
        for (const [name, path, viewport, ready] of [
          ['toast', '/toast?title=Ding%20Dong!&message=Someone%27s%20at%20the%20door&image=icons%2F128x128.png', { width: 400, height: 100 }, 'report_toast_size'],
          ['countdown', '/countdown?action=shutdown&duration=30', { width: 1280, height: 800 }, 'get_system_accent_color'],
        ]) {
          const other = await web.page(context, path, { viewport, ready })
          await other.waitForTimeout(500)
          const found = await lowContrastTexts(other)
          if (found.length) failures[name] = found
        }
        await context.close()
        assert.deepEqual(failures, {}, JSON.stringify(failures, null, 1))
      })
    }
  }

  it('notices dark text on a dark card', async () => {
    const { context, page } = await openMain({ theme: 'dark' })
    await page.addStyleTag({ content: '.action-item-description { color: #213547 !important }' })
    const found = await lowContrastTexts(page)
    assert.ok(found.some((f) => f.text === 'Send user active event'), JSON.stringify(found))
    await context.close()
  })

  it('the page text follows the chosen theme, not the system scheme', async () => {
    for (const [theme, colorScheme] of [['dark', 'light'], ['light', 'dark']]) {
      const { context, page } = await openMain({ theme, colorScheme })
      const colours = await page.evaluate(() => ({
        text: getComputedStyle(document.querySelector('.action-item-title')).color,
        card: getComputedStyle(document.querySelector('.action-item-card')).backgroundColor,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      }))
      assert.ok(contrast(colours.text, colours.card) >= 4.5, `${theme} under ${colorScheme}: ${JSON.stringify(colours)}`)
      assert.equal(colours.scheme, theme)
      await context.close()
    }
  })

  it('secondary buttons have a surface of their own on a dark card', async () => {
    const { context, page } = await openMain({ theme: 'dark' })
    await openTab(page, 'Notifications')
    const looks = await page.evaluate(() =>
      ['profile-test', 'profile-edit', 'profile-mute'].map((id) => {
        const button = document.querySelector(`[data-testid="${id}"]`)
        const card = button.closest('.profile-item')
        const b = getComputedStyle(button)
        return { id, background: b.backgroundColor, border: b.borderTopColor, card: getComputedStyle(card).backgroundColor }
      }),
    )
    for (const look of looks) {
      // The edge stands out from the card as a component must (3:1); a filled button differs in fill too.
      assert.ok(contrast(look.border, look.card) >= 3, JSON.stringify(look))
      if (look.id !== 'profile-mute') assert.notEqual(look.background, look.card, JSON.stringify(look))
    }
    await context.close()
  })
})

describe('focus rings', () => {
  const ringOf = (page, selector) =>
    page.evaluate((s) => {
      const el = document.activeElement
      if (!el || !el.matches(s)) return { focused: false }
      const style = getComputedStyle(el)
      return { focused: true, outline: style.outlineStyle, width: Number.parseFloat(style.outlineWidth), colour: style.outlineColor, shadow: style.boxShadow }
    }, selector)
  it('a click leaves no ring on tabs, title-bar buttons, toggles and quick actions', async () => {
    const { context, page } = await openMain()
    page.on('dialog', (d) => d.dismiss())
    for (const [what, selector] of [
      ['quick action', '.action-item'],
      ['title-bar button', '.titlebar-button[title^="Show Splash"]'],
      ['tab', 'button[role="tab"]'],
    ]) {
      await page.locator(selector).last().click()
      const ring = await ringOf(page, selector)
      assert.equal(ring.focused, true, what)
      assert.equal(ring.outline, 'none', `${what}: ${JSON.stringify(ring)}`)
    }
    await openTab(page, 'Settings')
    await page.getByTestId('monitor_idle').click()
    const toggle = await ringOf(page, '.ui-toggle')
    assert.equal(toggle.outline, 'none', JSON.stringify(toggle))
    assert.equal(toggle.shadow, 'none', JSON.stringify(toggle))
    await context.close()
  })

  it('Tab draws a clear ring on every control it reaches', async () => {
    for (const theme of ['light', 'dark']) {
      const { context, page } = await openMain({ theme })
      await page.locator('.main').click({ position: { x: 600, y: 600 } })
      const seen = []
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press('Tab')
        const ring = await page.evaluate(() => {
          const el = document.activeElement
          if (el === document.body) return null // the focus left the page for the browser's own
          const style = getComputedStyle(el)
          let bg = 'rgb(255, 255, 255)'
          for (let n = el.parentElement; n; n = n.parentElement) {
            const c = getComputedStyle(n).backgroundColor
            if (c !== 'rgba(0, 0, 0, 0)') {
              bg = c
              break
            }
          }
          return { name: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 20), outline: style.outlineStyle, width: Number.parseFloat(style.outlineWidth), colour: style.outlineColor, bg }
        })
        if (ring) seen.push(ring)
      }
      for (const ring of seen) {
        assert.notEqual(ring.outline, 'none', `${theme}: ${JSON.stringify(ring)}`)
        assert.ok(ring.width >= 2, `${theme}: ${JSON.stringify(ring)}`)
        assert.ok(contrast(ring.colour.replace(/rgba\(([^,]+,[^,]+,[^,]+),[^)]+\)/, 'rgb($1)'), ring.bg) >= 3, `${theme}: ${JSON.stringify(ring)}`)
      }
      assert.ok(seen.some((r) => r.name.startsWith('User Active')), `Tab reaches the quick actions: ${seen.map((r) => r.name)}`)
      await context.close()
    }
  })

  it('a quick action is a button: Tab reaches it and Enter sends its trigger', async () => {
    const { context, page } = await openMain()
    const action = page.getByRole('button', { name: /User Idle/ })
    await action.focus()
    await page.keyboard.press('Enter')
    await waitForCall(page, 'send_trigger')
    assert.deepEqual(await argsOf(page, 'send_trigger'), [{ trigger: 'user_idle' }])
    await context.close()
  })
})

describe('the sidebar tabs under the keyboard', () => {
  const state = (page) =>
    page.evaluate(() => ({
      focused: document.activeElement.getAttribute('role') === 'tab' ? document.activeElement.textContent.trim() : null,
      selected: document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.trim(),
      title: document.querySelector('.page-title')?.textContent.trim(),
      stops: [...document.querySelectorAll('[role="tab"]')].filter((t) => t.tabIndex === 0).map((t) => t.textContent.trim()),
    }))

  it('arrow keys, Home and End move the focus and open the page; the strip is one Tab stop', async () => {
    const { context, page } = await openMain()
    // Tab from the account button lands on the active tab, not on the first of four.
    await page.locator('.account-slot button').first().focus()
    await page.keyboard.press('Tab')
    assert.equal((await state(page)).focused, 'Home')
    for (const [key, tab, title] of [
      ['ArrowDown', 'Notifications', 'Notifications'],
      ['ArrowDown', 'Logs', 'Logs'],
      ['ArrowUp', 'Notifications', 'Notifications'],
      ['End', 'Settings', 'Settings'],
      ['ArrowDown', 'Home', 'Home'],
      ['ArrowUp', 'Settings', 'Settings'],
      ['Home', 'Home', 'Home'],
      ['ArrowRight', 'Notifications', 'Notifications'],
    ]) {
      await page.keyboard.press(key)
      await page.waitForFunction((t) => document.querySelector('.page-title')?.textContent.trim() === t, title)
      assert.deepEqual(await state(page), { focused: tab, selected: tab, title, stops: [tab] }, key)
    }
    // A quick run of presses (faster than the indicator moves) still ends where the keys say.
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown']) await page.keyboard.press(key)
    await page.waitForFunction(() => document.querySelector('.page-title')?.textContent.trim() === 'Home')
    assert.deepEqual(await state(page), { focused: 'Home', selected: 'Home', title: 'Home', stops: ['Home'] })
    // Tab leaves the strip at once.
    await page.keyboard.press('Tab')
    assert.equal((await state(page)).focused, null)
    await page.keyboard.press('Shift+Tab')
    assert.equal((await state(page)).focused, 'Home')
    await context.close()
  })
})

describe('names for assistive technology', () => {
  // Every interactive node of the snapshot carries a name.
  const CONTROL = /^\s*- (button|tab|slider|textbox|spinbutton|switch|checkbox|link|menuitemradio|combobox)(?=[\s:]|$)(?! ")/
  // Names holding ": " are quoted as YAML keys ('- slider "Volume: 80%"': "0.8"); unquote them.
  const plain = (snapshot) => snapshot.replace(/^(\s*- )'(.*)'(:.*)?$/gm, (m, a, b, c) => a + b.replace(/''/g, "'") + (c ?? ''))
  function unnamed(snapshot) {
    return snapshot.split('\n').filter((line) => CONTROL.test(line))
  }

  it('Home names its tabs, title-bar buttons and quick actions', async () => {
    const { context, page } = await openMain()
    const snapshot = plain(await page.locator('body').ariaSnapshot())
    assert.deepEqual(unnamed(snapshot), [], snapshot)
    for (const line of ['- button "Minimize"', '- button "Maximize"', '- button "Close"', '- tab "Home"', '- tab "Settings"', '- button "User Active Send user active event"']) {
      assert.ok(snapshot.includes(line), `${line} in\n${snapshot}`)
    }
    await context.close()
  })

  it('Settings names every field, toggle and slider by its visible label', async () => {
    const { context, page } = await openMain()
    await openTab(page, 'Settings')
    const snapshot = plain(await page.locator('.content').ariaSnapshot())
    assert.deepEqual(unnamed(snapshot), [], snapshot)
    for (const line of [
      '- textbox "MQTT Broker"',
      '- spinbutton "MQTT Port"',
      '- textbox "MQTT Username"',
      '- textbox "MQTT Password"',
      '- button "Monitor Idle"',
      '- slider "Idle Timeout"',
      '- button "Allow Shutdown"',
      '- button "Minimize to Tray"',
      '- slider "Master Volume: 100%"',
      '- slider "Countdown Duration"',
      '- button "Test"',
    ]) {
      assert.ok(snapshot.includes(line), `${line} in\n${snapshot}`)
    }
    await context.close()
  })

  it('Notifications names its fields, sliders, mute buttons and the edit dialog', async () => {
    const { context, page } = await openMain()
    await openTab(page, 'Notifications')
    const snapshot = plain(await page.locator('.content').ariaSnapshot())
    assert.deepEqual(unnamed(snapshot), [], snapshot)
    for (const line of ['- textbox "Profile name"', '- textbox "Sound file (optional)"', '- slider "Volume: 100%"', '- group "Ding Dong!"', '- slider "Volume"', '- button "Mute"', '- button "Unmute"']) {
      assert.ok(snapshot.includes(line), `${line} in\n${snapshot}`)
    }
    await page.getByTestId('profile-edit').first().click()
    const dialog = page.getByRole('dialog', { name: 'Edit Profile: door' })
    await dialog.waitFor()
    const inDialog = plain(await dialog.ariaSnapshot())
    assert.deepEqual(unnamed(inDialog), [], inDialog)
    assert.ok(inDialog.includes('- textbox "Notification title"'), inDialog)
    await context.close()
  })
})

describe('the theme menu and the blur', () => {
  it('Escape closes the theme menu and gives the focus back to its button', async () => {
    const { context, page } = await openMain()
    const trigger = page.locator('.ui-theme-toggle-trigger')
    await trigger.focus()
    await page.keyboard.press('Enter')
    await page.getByRole('menu').waitFor()
    await page.getByRole('menuitemradio', { name: 'Light' }).focus()
    await page.keyboard.press('Escape')
    await page.getByRole('menu').waitFor({ state: 'detached' })
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false')
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('ui-theme-toggle-trigger')), true)
    await context.close()
  })

  it('the built stylesheet keeps the blur of the modal backdrop, the modern card and the restart notice', async () => {
    const { context, page } = await openMain()
    await openTab(page, 'Settings')
    await page.getByTestId('mqtt-broker').locator('input').fill('broker.lan')
    await page.getByTestId('restart-alert').waitFor()
    await openTab(page, 'Notifications')
    await page.getByTestId('profile-edit').first().click()
    await page.getByRole('dialog').waitFor()
    const blur = await page.evaluate(() => ({
      backdrop: getComputedStyle(document.querySelector('.ui-modal-backdrop')).backdropFilter,
      card: getComputedStyle(document.querySelector('.ui-modal-backdrop .ui-card-modern')).backdropFilter,
      notice: getComputedStyle(document.querySelector('.restart-alert')).backdropFilter,
    }))
    assert.deepEqual(blur, { backdrop: 'blur(8px)', card: 'blur(16px)', notice: 'blur(10px)' })
    await context.close()
  })
})
