// The ports of the harness's brokers and of the program's DevTools endpoint: held for the test,
// and a broker or an endpoint counts as started only once its own process says it listens there
// (other tests run beside these, with listeners of their own).

import { after, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { connectOverCdp } from '../support/cdp.mjs'
import { Home, Program, startBroker, stopBroker } from './harness.mjs'

// A bind to `port` that does not allow the address to be reused, as the system's own choice of a
// port (a bind to port 0, an outgoing connection) avoids a bound one: "in use", or what else
// came of it. Perl's, as Node always binds with reuse allowed.
function plainBind(port) {
  const script = 'socket(S, PF_INET, SOCK_STREAM, 0) or die "$!"; ' +
    'print bind(S, sockaddr_in($ARGV[0], INADDR_LOOPBACK)) ? "bound" : $!{EADDRINUSE} ? "in use" : "$!"'
  const run = spawnSync('perl', ['-MSocket', '-MErrno', '-e', script, String(port)], { encoding: 'utf8' })
  assert.equal(run.status, 0, run.stderr)
  return run.stdout
}

const listenOn = (port) => new Promise((res, rej) => {
  const server = createServer()
  server.once('error', rej)
  server.listen(port, '127.0.0.1', () => res(server))
})

describe("a broker's port", () => {
  const dir = mkdtempSync(join(tmpdir(), 'belvarro-e2e-ports-'))
  after(() => rmSync(dir, { recursive: true, force: true }))

  it('is given to no one else while the broker is stopped, and it starts there again', async () => {
    const first = await startBroker(dir)
    await stopBroker(first.process)
    assert.equal(plainBind(first.port), 'in use', `port ${first.port} was free while its broker was stopped`)
    const again = await startBroker(dir, first.port)
    await stopBroker(again.process)
  })

  it('taken by another listener while the broker was stopped fails the start there, saying so', async () => {
    const first = await startBroker(dir)
    await stopBroker(first.process)
    // A listener that chose the port by itself, as a program outside the tests may.
    const other = await listenOn(first.port)
    try {
      await assert.rejects(startBroker(dir, first.port), new RegExp(`port ${first.port}.*Address already in use`, 's'))
    } finally {
      other.close()
    }
  })
})

describe('the DevTools endpoint', () => {
  it("of another program on the port is not taken for this one's", async () => {
    const homes = [new Home(), new Home()]
    const programs = []
    try {
      programs.push(await Program.start(homes[0]))
      const port = programs[0].cdpPort
      // The second program is told the first one's port, where its DevTools server cannot listen.
      programs.push(await Program.start(homes[1], {
        waitForMain: false, env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
      }))
      const second = programs[1]
      await assert.rejects(connectOverCdp(port, { child: second.process, output: () => second.output }),
        new RegExp(`did not listen on port ${port}: .*Address already in use`))
    } finally {
      for (const p of programs) await p.stop()
      for (const h of homes) h.remove()
    }
  })
})
