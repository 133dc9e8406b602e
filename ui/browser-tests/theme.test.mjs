import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserFixture, screenshot, settled, waitForCall } from './support.mjs'

const web = browserFixture()

const LABELS = { '': 'main', toast: 'toast_0', countdown: 'countdown' }

const pageIn = (context, path, viewport) => web.page(context, path, { viewport })

const themeOf = (page) => page.evaluate(() => document.documentElement.dataset.theme)

describe('theme choice across windows', () => {
  it('a choice made in the main window applies to toast and countdown windows opened afterwards', async () => {
    const context = await web.context({ colorScheme: 'light', label: LABELS })
    const main = await pageIn(context, '/')
    await waitForCall(main, 'show_window')
    assert.equal(await themeOf(main), 'light')

    const countdownBefore = await pageIn(context, '/countdown?action=lock&duration=30', { width: 1280, height: 800 })
    await countdownBefore.getByText('Execute Now').waitFor()

    await main.locator('.ui-theme-toggle-trigger').click()
    await main.getByRole('menuitemradio', { name: 'Dark' }).click()
    assert.equal(await themeOf(main), 'dark')
    assert.equal(await main.evaluate(() => localStorage.getItem('quorvel-ui-theme')), 'dark')

    const toast = await pageIn(context, '/toast?title=Hello&message=World', { width: 400, height: 100 })
    await waitForCall(toast, 'report_toast_size')
    assert.equal(await themeOf(toast), 'dark')
    const countdown = await pageIn(context, '/countdown?action=lock&duration=30', { width: 1280, height: 800 })
    await countdown.getByText('Execute Now').waitFor()
    assert.equal(await themeOf(countdown), 'dark')
    // A window that was already open keeps the theme it started with.
    assert.equal(await themeOf(countdownBefore), 'light')
    await context.close()
  })
})

describe('light and dark rendering', () => {
  for (const theme of ['light', 'dark']) {
    it(`renders every view in the ${theme} theme`, async () => {
      const context = await web.context({
        colorScheme: theme,
        theme,
        label: LABELS,
        replies: {
          get_connection_status: { value: { connected: true, message: 'Connected to Home Assistant' } },
          get_logs: { value: ['Connected to Home Assistant!', 'Trigger sent: user_idle'] },
          get_notification_profiles: {
            value: [
              { name: 'door', title: 'Ding Dong!', message: "Someone's at the door", sound_path: '/snd/door.wav', image_path: null, enabled: true, volume: 0.8, muted: false },
              { name: 'mail', title: 'Mail', message: 'New mail', sound_path: null, image_path: null, enabled: true, volume: 0.3, muted: true },
            ],
          },
        },
      })
      const main = await pageIn(context, '/')
      await waitForCall(main, 'show_window')
      await settled(main)
      assert.equal(await themeOf(main), theme)
      await screenshot(main, `${theme}-home`)
      for (const tab of ['Notifications', 'Logs', 'Settings']) {
        await main.getByRole('tab', { name: tab }).click()
        await settled(main)
        await screenshot(main, `${theme}-${tab.toLowerCase()}`)
      }
      const toast = await pageIn(context, '/toast?title=Ding%20Dong!&message=Someone%27s%20at%20the%20door&image=icons%2F128x128.png', {
        width: 400,
        height: 100,
      })
      await waitForCall(toast, 'report_toast_size')
      await settled(toast)
      await screenshot(toast, `${theme}-toast`)
      const countdown = await pageIn(context, '/countdown?action=shutdown&duration=10', { width: 1280, height: 800 })
      await countdown.getByText('Execute Now').waitFor()
      await settled(countdown)
      await screenshot(countdown, `${theme}-countdown`)
      // The page must not fall back to the registered initial colours: the kit drives them.
      const background = await main.evaluate(() => getComputedStyle(document.querySelector('.main')).backgroundColor)
      assert.notEqual(background, 'rgb(32, 32, 32)')
      await context.close()
    })
  }
})
