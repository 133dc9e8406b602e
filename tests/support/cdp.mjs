// What the browser tests (ui/browser-tests) and the end-to-end tests (tests/e2e) share when they
// drive a Qt WebEngine over DevTools: a free loopback port, waiting for a state, the connection
// itself, and the checkVisibility stand-in Chromium 102 needs. Plain node code: Playwright comes
// from the front end's own packages.

import { createRequire } from 'node:module'
import { createServer } from 'node:net'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const { chromium } = createRequire(join(root, 'ui/package.json'))('playwright-core')

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// A loopback port nothing listens on at the moment of asking.
export function freePort() {
  return new Promise((res, rej) => {
    const server = createServer()
    server.once('error', rej)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => res(port))
    })
  })
}

// Polls `probe` until it answers something truthy. The bound only keeps a broken build from
// hanging the run; nothing here expects a particular speed. `hopeless`, asked before each try,
// ends the wait at once with the reason it answers (a process that has exited).
export async function waitUntil(probe, what, bound = 30000, { hopeless } = {}) {
  const end = Date.now() + bound
  let last
  while (Date.now() < end) {
    const reason = hopeless?.()
    if (reason) throw new Error(`gave up waiting for ${what}: ${reason}`)
    try {
      last = await probe()
      if (last) return last
    } catch (error) {
      last = error
    }
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`)
}

// Connects Playwright to the DevTools endpoint a Qt WebEngine opens on `port` once it is up.
// `child`, the process that opens it, ends the wait early when it exits first.
export async function connectOverCdp(port, { child, what = 'the DevTools endpoint' } = {}) {
  const endpoint = `http://127.0.0.1:${port}`
  const hopeless = () => child && (child.exitCode ?? child.signalCode) !== null && `it ended with ${child.exitCode ?? child.signalCode}`
  return waitUntil(async () => {
    if (!(await fetch(`${endpoint}/json/version`)).ok) return undefined
    return chromium.connectOverCDP(endpoint, { noDefaults: true })
  }, what, 30000, { hopeless })
}

// Element.checkVisibility arrived after Chromium 102; Playwright's locators call it. A script for
// page.evaluate or addInitScript.
export const checkVisibilityPolyfill = `
if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    const s = getComputedStyle(this);
    return s.display !== 'none' && s.visibility !== 'hidden' && this.getClientRects().length > 0;
  };
}`
