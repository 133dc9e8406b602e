// The account widgets that need a real browser: the avatar editor's saved JPEG (canvas) and the
// chimes rendered by a real OfflineAudioContext. The widgets are bundled into a test page here.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import fs from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import { launchBrowser, newContext } from './support.mjs'
import { pngBytes } from './account-profile-support.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const outDir = path.resolve(here, '..', 'test-results', 'account-widgets')
let server
let origin
let browser

before(async () => {
  await build({
    configFile: false,
    root: path.join(here, 'account-fixtures'),
    base: '/',
    logLevel: 'error',
    plugins: [vue()],
    build: { outDir, emptyOutDir: true, target: 'chrome102' },
  })
  server = http.createServer(async (req, res) => {
    const name = req.url === '/' ? 'index.html' : decodeURIComponent(req.url.split('?')[0]).slice(1)
    const file = path.join(outDir, name)
    if (!file.startsWith(outDir + path.sep)) return res.writeHead(404).end()
    try {
      const body = await fs.readFile(file)
      const type = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }[path.extname(file)] ?? 'application/octet-stream'
      res.writeHead(200, { 'content-type': type }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  origin = `http://127.0.0.1:${server.address().port}`
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await new Promise((resolve) => server?.close(resolve))
})

async function widgetPage() {
  const context = await newContext(browser, { colorScheme: 'light' })
  const page = await context.newPage()
  await page.goto(`${origin}/`)
  await page.waitForFunction(() => window.__widgets)
  return { context, page }
}

// A solid red PNG of the given size, drawn by the browser itself.
async function redPng(page, width, height) {
  return { name: 'photo.png', mimeType: 'image/png', buffer: await pngBytes(page, width, height, '#ff0000') }
}

describe('avatar editor in a real browser', () => {
  it('starts a 600 × 300 image at zoom 0.8 and saves a 256 × 256 "avatar.jpg", white outside the circle', async () => {
    const { context, page } = await widgetPage()
    await page.evaluate(() => window.__widgets.mountAvatarEditor())
    await page.locator('text=Upload your photo').waitFor()
    await page.setInputFiles('input[type="file"]', await redPng(page, 600, 300))
    await page.locator('canvas.avatar-editor-canvas').waitFor()
    const zoom = () => page.evaluate(() => window.__widgets.editor().placement.zoom)
    assert.ok(Math.abs((await zoom()) - 0.8) < 1e-9)
    await page.click('button[aria-label="Zoom out"]')
    assert.ok(Math.abs((await zoom()) - 0.8) < 1e-9)
    for (let i = 0; i < 5; i++) await page.click('button[aria-label="Zoom in"]')
    assert.equal(await zoom(), 1)
    await page.getByText('Save Avatar').click()
    await page.waitForFunction(() => window.__widgets.emitted.uploads.length === 1)
    const saved = await page.evaluate(() => window.__widgets.readUpload())
    assert.equal(saved.name, 'avatar.jpg')
    assert.equal(saved.type, 'image/jpeg')
    assert.deepEqual([saved.width, saved.height], [256, 256])
    for (const corner of saved.corners) for (const channel of corner) assert.ok(channel > 240, `corner ${corner} is white`)
    assert.ok(saved.centre[0] > 200 && saved.centre[1] < 60 && saved.centre[2] < 60, `centre ${saved.centre} is red`)
    await context.close()
  })

  it('refuses a file that is not an image and one over the size limit, keeping the upload area', async () => {
    const { context, page } = await widgetPage()
    await page.evaluate(() => window.__widgets.mountAvatarEditor({ maxFileSize: 1024 * 1024 }))
    await page.setInputFiles('input[type="file"]', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') })
    await page.setInputFiles('input[type="file"]', { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(1024 * 1024 + 1) })
    assert.deepEqual(await page.evaluate(() => window.__widgets.emitted.errors), [
      'Please select an image file',
      'File size must be less than 1MB',
    ])
    await page.locator('text=Upload your photo').waitFor()
    await context.close()
  })
})

describe('chimes rendered by a real OfflineAudioContext', () => {
  // Loudness per 50 ms window.
  const loud = (rms, from, to) => rms.slice(from * 20, to * 20)
  it('the chime sounds from the start and is silent after 0.8 s', async () => {
    const { context, page } = await widgetPage()
    const rms = await page.evaluate(() => window.__widgets.renderSound('chime'))
    assert.ok(loud(rms, 0, 0.5).every((v) => v > 0.005), 'sounding in the first half second')
    assert.ok(loud(rms, 0.85, 1.2).every((v) => v < 1e-4), 'silent once every note has stopped')
    await context.close()
  })

  it('the fanfare ends with its chord and is silent after 2.5 s', async () => {
    const { context, page } = await widgetPage()
    const rms = await page.evaluate(() => window.__widgets.renderSound('fanfare'))
    assert.ok(loud(rms, 1.85, 2.3).every((v) => v > 0.005), 'the final chord sounds')
    assert.ok(loud(rms, 2.55, 3).every((v) => v < 1e-4), 'silent after the chord')
    await context.close()
  })
})
