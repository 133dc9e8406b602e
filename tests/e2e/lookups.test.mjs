// Names under .invalid never resolve, so the real program asks no DNS server for them: not for the
// default update feed (curl, at start), not for the default account service (the web view). It
// runs under strace, which records every network call of every one of its processes, with the
// DNS bytes they send, in a mount namespace of its own whose resolver configuration names
// 127.0.0.1, where nothing answers: no lookup of this test can leave the machine. A name the page
// does look up (the control) shows up in the record, which shows the record sees lookups.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { exe, Home, Program, waitUntil } from './harness.mjs'

const CONTROL = 'lookup-control.test'

let home
let program
let main
let trace

// A host name as a DNS query carries it, the way strace prints its bytes: each label after its
// length (an octal escape below 32, "\t" and friends for 9 to 13).
function onTheWire(name) {
  const escapes = { 9: '\\t', 10: '\\n', 11: '\\v', 12: '\\f', 13: '\\r' }
  return name.split('.').map((label) => (escapes[label.length] ?? `\\${label.length.toString(8)}`) + label).join('')
}

// The program's own process (strace's child), asked to end before strace itself goes.
function stopTraced() {
  const tracer = program?.process?.pid
  if (!tracer) return
  const file = `/proc/${tracer}/task/${tracer}/children`
  const children = existsSync(file) ? readFileSync(file, 'utf8').trim().split(/\s+/).filter(Boolean) : []
  for (const pid of children) {
    try { process.kill(Number(pid), 'SIGTERM') } catch {}
  }
}

// Whether this machine lets a user make a mount namespace and trace their own processes.
function canTrace() {
  try {
    execFileSync('unshare', ['--map-root-user', '--mount', 'strace', '-f', '-qq', '-o', '/dev/null', 'true'], { stdio: 'ignore' })
    return ''
  } catch (error) {
    return `unshare --map-root-user --mount strace fails here: ${error.message}`
  }
}
const untraceable = canTrace()

before(async () => {
  if (untraceable) return
  home = new Home()
  trace = join(home.tmp, 'network.trace')
  const resolv = join(home.tmp, 'resolv.conf')
  const nss = join(home.tmp, 'nsswitch.conf')
  writeFileSync(resolv, 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n')
  writeFileSync(nss, 'hosts: files dns\n')
  const wrapper = join(home.bin, 'belvarro-traced')
  writeFileSync(wrapper, `#!/bin/sh
exec unshare --map-root-user --mount sh -c 'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && exec strace -f -qq --seccomp-bpf -e trace=%network -s 4096 -o "$2" "$3"' '${resolv}' '${nss}' '${trace}' '${exe}'
`)
  chmodSync(wrapper, 0o755)
  program = await Program.start(home, { program: wrapper })
  main = program.main
})

after(async () => {
  stopTraced()
  await program?.stop()
  home?.remove()
})

describe('lookups of names that never resolve', () => {
  it('the update feed and the account service under .invalid fail as a failed lookup does, without a DNS query', { skip: untraceable || false }, async () => {
    const failures = new Map()
    main.on('requestfailed', (request) => failures.set(new URL(request.url()).hostname, request.failure()?.errorText))
    const fetchError = (url) => main.evaluate((u) => fetch(u).then(() => 'answered', (e) => e.message), url)

    const control = await fetchError(`https://${CONTROL}/`)
    const reserved = await fetchError('https://accounts.quorvel.invalid/')
    assert.notEqual(control, 'answered')
    assert.equal(reserved, control, 'the page sees what a failed lookup gives')
    await waitUntil(() => failures.has(CONTROL) && failures.has('accounts.quorvel.invalid'), 'both failed requests')
    assert.equal(failures.get(CONTROL), 'net::ERR_NAME_NOT_RESOLVED')
    assert.equal(failures.get('accounts.quorvel.invalid'), failures.get(CONTROL))

    // The update check 5 s after start.
    await waitUntil(() => program.has('Failed to check for updates: '), 'the update check', 30000)
    assert.match(program.output, /Failed to check for updates: request to https:\/\/updates\.quorvel\.invalid\/belvarro\/latest\.json failed: Could not resolve host: updates\.quorvel\.invalid/)

    const sent = readFileSync(trace, 'utf8')
    assert.ok(sent.includes(onTheWire(CONTROL)), 'the control lookup is in the record (the record sees lookups)')
    for (const name of ['accounts.quorvel.invalid', 'updates.quorvel.invalid']) {
      assert.equal(sent.includes(onTheWire(name)), false, `a DNS query for ${name} was sent`)
    }
  })
})
