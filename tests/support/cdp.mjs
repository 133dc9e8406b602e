// What the browser tests (ui/browser-tests) and the end-to-end tests (tests/e2e) share when they
// drive a Qt WebEngine over DevTools: a loopback port held for a program, waiting for a state,
// the connection itself, and the checkVisibility stand-in Chromium 102 needs. Plain node code:
// Playwright comes from the front end's own packages.

import { createRequire } from 'node:module'
import { connect, createServer } from 'node:net'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const { chromium } = createRequire(join(root, 'ui/package.json'))('playwright-core')

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Loopback ports held for the rest of this process (reservePort): the sockets bound to them, and
// the listener they are connected to with the other ends.
const held = []
let holdServer

// A loopback port for a program this process starts (a broker, a DevTools endpoint), kept bound
// for the rest of this process. The system gives a bound port to no other socket (neither to a
// bind to port 0 nor to an outgoing connection), so no other test is handed it and a broker
// stopped for a while finds it free again; the program can still listen on it, as it and this
// socket both allow the address to be reused (mosquitto and Chromium set that, and so does
// Node's bind). Node binds a TCP socket only to connect it: it is connected to a listener of
// this process.
export async function reservePort() {
  holdServer ??= new Promise((res, rej) => {
    const server = createServer((peer) => {
      peer.on('error', () => {})
      peer.unref()
      held.push(peer)
    })
    server.once('error', rej)
    server.listen(0, '127.0.0.1', () => {
      server.unref()
      res(server)
    })
  })
  const server = await holdServer
  const holder = await new Promise((res, rej) => {
    const socket = connect({ host: '127.0.0.1', port: server.address().port, localAddress: '127.0.0.1' })
    socket.once('error', rej)
    socket.once('connect', () => res(socket))
  })
  holder.on('error', () => {})
  holder.unref()
  held.push(holder)
  return holder.localPort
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

// Connects Playwright to the DevTools endpoint a Qt WebEngine opens on `port`, once `output()`
// (what its process wrote so far, standard error among it) has Qt WebEngine's line saying it
// listens there: an endpoint that answers on the port may be another process's. `child`, the
// process that opens it, ends the wait early when it exits first; so do Chromium's lines saying
// it could not listen.
export async function connectOverCdp(port, { child, output, what = 'the DevTools endpoint' }) {
  const endpoint = `http://127.0.0.1:${port}`
  const listening = new RegExp(`Remote debugging server started successfully\\. .*http://127\\.0\\.0\\.1:${port}\\b`)
  const hopeless = () => {
    // Chromium's "Cannot start http server for devtools.", after its reason ("bind() failed:
    // Address already in use (98)").
    const text = output()
    if (text.includes('Cannot start http server for devtools')) {
      return `Qt WebEngine did not listen on port ${port}: ${text.match(/.*(bind\(\) failed|Cannot start http server).*/g).join(' ')}`
    }
    return child && (child.exitCode ?? child.signalCode) !== null && `it ended with ${child.exitCode ?? child.signalCode}`
  }
  return waitUntil(async () => {
    if (!listening.test(output())) return undefined
    if (!(await fetch(`${endpoint}/json/version`)).ok) return undefined
    return chromium.connectOverCDP(endpoint, { noDefaults: true })
  }, `${what} (Qt WebEngine listening on port ${port})`, 30000, { hopeless })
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
