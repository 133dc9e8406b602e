import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { browserFixture, contrast, waitForCall } from './support.mjs'

const web = browserFixture()

async function openToast(query, { viewport = { width: 100, height: 100 }, theme, replies } = {}) {
  const { context, page } = await web.open(`/toast${query}`, { label: 'toast_7', replies, theme, viewport, ready: 'report_toast_size' })
  const report = await page.evaluate(() => window.__BELVARRO_MOCK__.callsOf('report_toast_size')[0].args)
  return { context, page, report }
}

const long = encodeURIComponent('A notification title that is far too long to fit on one line of the toast')
const longMessage = encodeURIComponent('A message that goes on and on, '.repeat(12))

describe('toast view in a real browser', () => {
  it('in a 100 x 100 window the texts are cut by their ellipsis and 400 x 100 is reported', async () => {
    const { context, page, report } = await openToast(`?title=${long}&message=${longMessage}&image=icons%2F128x128.png`)
    assert.deepEqual(report, { windowLabel: 'toast_7', width: 400, height: 100 })
    const sent = await page.evaluate(() => window.__BELVARRO_MOCK__.keys())
    assert.deepEqual(sent, ['get_system_accent_color', 'report_toast_size'])
    await page.setViewportSize({ width: 400, height: 100 })
    const cut = await page.evaluate(() => {
      const t = document.querySelector('.toast-title')
      const m = document.querySelector('.toast-message')
      return {
        titleCut: t.scrollWidth > t.clientWidth,
        titleLines: Math.round(t.getBoundingClientRect().height / parseFloat(getComputedStyle(t).lineHeight || '29')),
        messageCut: m.scrollHeight > m.clientHeight,
        messageHeight: m.clientHeight,
      }
    })
    assert.equal(cut.titleCut, true)
    assert.equal(cut.messageCut, true)
    assert.ok(cut.messageHeight <= Math.ceil(16 * 1.4 * 2) + 1, `two lines at most, got ${cut.messageHeight}px`)
    await context.close()
  })

  it('in a wide window the measured width is held to 600', async () => {
    const { context, report } = await openToast('?title=Hi&message=there', { viewport: { width: 900, height: 100 } })
    assert.deepEqual(report, { windowLabel: 'toast_7', width: 600, height: 100 })
    await context.close()
  })

  it('loads icons/ images from its own origin and drops a local image the asset protocol cannot serve', async () => {
    const own = await openToast('?title=T&image=icons%2F128x128.png', { viewport: { width: 400, height: 100 } })
    await own.page.waitForFunction(() => document.querySelector('.toast-image img')?.complete)
    const img = await own.page.evaluate(() => {
      const el = document.querySelector('.toast-image img')
      return { src: el.getAttribute('src'), width: el.naturalWidth }
    })
    assert.deepEqual(img, { src: '/icons/128x128.png', width: 128 })
    await own.context.close()

    const local = await openToast('?title=T&image=%2Fhome%2Fme%2Fdoor.png', { viewport: { width: 400, height: 100 } })
    await local.page.waitForFunction(() => !document.querySelector('.toast-image'))
    assert.equal(await local.page.locator('.toast-title').innerText(), 'T')
    await local.context.close()
  })

  it('shows markup in title and message as literal text', async () => {
    const title = '<img src=x onerror="window.__pwned=1">'
    const message = '<b>bold</b> & <i>it</i>'
    const { context, page } = await openToast(`?title=${encodeURIComponent(title)}&message=${encodeURIComponent(message)}`, {
      viewport: { width: 600, height: 100 },
    })
    assert.equal(await page.locator('.toast-title').innerText(), title)
    assert.equal(await page.locator('.toast-message').innerText(), message)
    assert.equal(await page.locator('.single-toast b, .single-toast i, .toast-text img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
  })

  for (const theme of ['light', 'dark']) {
    it(`keeps the message readable in the ${theme} theme`, async () => {
      const { context, page } = await openToast('?title=Door&message=Someone%20is%20at%20the%20door', {
        viewport: { width: 400, height: 100 },
        theme,
      })
      const colours = await page.evaluate(() => {
        const probe = document.createElement('div')
        document.body.append(probe)
        const flatten = (fg, bg) => {
          const [r, g, b, a = 1] = fg.match(/[\d.]+/g).map(Number)
          const [R, G, B] = bg.match(/[\d.]+/g).map(Number)
          return `rgb(${r * a + R * (1 - a)}, ${g * a + G * (1 - a)}, ${b * a + B * (1 - a)})`
        }
        const bg = getComputedStyle(document.querySelector('.single-toast')).backgroundColor
        const fg = getComputedStyle(document.querySelector('.toast-message')).color
        return { theme: document.documentElement.dataset.theme, bg, fg: flatten(fg, bg) }
      })
      assert.equal(colours.theme, theme)
      const ratio = contrast(colours.fg, colours.bg)
      assert.ok(ratio >= 4.5, `message contrast ${ratio.toFixed(2)} (${colours.fg} on ${colours.bg})`)
      await context.close()
    })
  }

  it('closes its own window on a click once the size report has been answered', async () => {
    const { context, page } = await openToast('?title=T', { viewport: { width: 400, height: 100 } })
    await page.mouse.click(390, 90)
    await waitForCall(page, 'plugin:window|close')
    const close = await page.evaluate(() => window.__BELVARRO_MOCK__.callsOf('plugin:window|close'))
    assert.deepEqual(close.map((c) => c.args), [{ label: 'toast_7' }])
    await context.close()
  })
})
