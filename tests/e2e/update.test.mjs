// Self-update end to end: a build configured for its own feed (the endpoint, the minisign key and
// the CA are build settings: build/tests/update/feed, made by CMake) is installed by
// scripts/install.sh into a temporary prefix. It finds a newer version, released by
// scripts/release.sh, on a local HTTPS feed at that endpoint, installs it from the Settings page
// and comes back as the new version with its settings and profiles. The updater variables of
// older test builds, pointed at a decoy feed, are ignored. A release whose new version still
// fails to start goes back to the version that ran before.

import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { cpSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync,
  rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { Home, Program, invoke, root, waitUntil } from './harness.mjs'

const nextVersionExe = join(root, 'build/tests/update/belvarro_next_version')
const feedBuild = join(root, 'build/tests/update/feed')
const endpoint = new URL(readFileSync(join(feedBuild, 'endpoint.txt'), 'utf8').trim())
// The version this build reports, as the project declares it.
const current = readFileSync(join(root, 'CMakeLists.txt'), 'utf8').match(/^project\(belvarro VERSION ([^ )]+)/m)[1]

const sh = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts }).toString()

// The pids of running programs whose executable is `file`.
function processesOf(file) {
  const pids = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === file) pids.push(Number(entry))
    } catch {}
  }
  return pids
}

// A HTTPS server for the files of `dir`; `requests` collects the paths asked for.
function serve(dir, tls, host, port = 0, requests = []) {
  const server = createServer(tls, (req, res) => {
    requests.push(req.url)
    const file = join(dir, decodeURIComponent(new URL(req.url, 'https://x').pathname).replace(/^\/+/, ''))
    if (!file.startsWith(dir + '/') || !existsSync(file)) {
      res.writeHead(404).end('not found')
      return
    }
    const body = readFileSync(file)
    res.writeHead(200, { 'Content-Length': body.length }).end(body)
  })
  return new Promise((res, rej) => {
    server.once('error', rej)
    server.listen(port, host, () => res(server))
  })
}

// A build folder as install.sh and release.sh take one: `exe` and the feed build's interface module
// (or `module`).
function buildFolder(dir, exe, module = join(feedBuild, 'module/belvarro-ui.so')) {
  mkdirSync(join(dir, 'src'), { recursive: true })
  cpSync(exe, join(dir, 'src/belvarro'))
  chmodSync(join(dir, 'src/belvarro'), 0o755)
  cpSync(module, join(dir, 'src/belvarro-ui.so'))
  cpSync(join(root, 'build/src/assets'), join(dir, 'src/assets'), { recursive: true })
  return dir
}

// A certificate for `ip` from the CA the feed build trusts, made in `tmp`.
function certificateFor(tmp, name, ip) {
  const ossl = (...args) => sh('openssl', args, { cwd: tmp })
  ossl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', `${name}.key`,
    '-out', `${name}.csr`, '-subj', `/CN=${ip}`)
  writeFileSync(join(tmp, `${name}.ext`), `subjectAltName=IP:${ip}\nbasicConstraints=CA:FALSE\n`)
  ossl('x509', '-req', '-in', `${name}.csr`, '-CA', join(feedBuild, 'ca.pem'), '-CAkey', join(feedBuild, 'ca.key'),
    '-CAcreateserial', '-CAserial', join(tmp, 'ca.srl'), '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`)
  return { key: readFileSync(join(tmp, `${name}.key`)), cert: readFileSync(join(tmp, `${name}.pem`)) }
}

// Clicks the first `selector` element holding `text` on the page.
// (This engine predates what Playwright's locators need; the page's own elements are clicked.)
const clickOn = (page, selector, text) => page.evaluate(([sel, t]) => {
  const el = [...document.querySelectorAll(sel)].find((e) => !t || e.textContent.includes(t))
  if (!el) throw new Error(`no ${sel} ${t ?? ''}`)
  el.click()
}, [selector, text])
const updateStatus = (page) =>
  page.evaluate(() => document.querySelector('[data-testid="update-status"]')?.textContent ?? '')

describe('self-update of an installed copy', () => {
  let tmp, prefix, site, server, decoy, home, program, env, newPid
  const decoyRequests = []

  before(async () => {
    assert.ok(existsSync(nextVersionExe), `the newer build ${nextVersionExe} is missing`)
    assert.ok(existsSync(join(feedBuild, 'module/belvarro-ui.so')), 'the feed build\'s interface module is missing')
    tmp = mkdtempSync(join(tmpdir(), 'belvarro-e2e-update-'))
    prefix = join(tmp, 'prefix')
    site = join(tmp, 'site')
    mkdirSync(site)
    // The server's certificate for the endpoint's address, from the CA the build trusts; a decoy
    // feed's for 127.0.0.1.
    const certificate = (name, ip) => certificateFor(tmp, name, ip)

    // The installed copy (this build, for the feed) and the release of the newer build (0.2.0).
    sh('bash', [join(root, 'scripts/install.sh'), '--build', buildFolder(join(tmp, 'build'), join(root, 'build/src/belvarro')),
      '--prefix', prefix])
    const base = `${endpoint.origin}${endpoint.pathname.replace(/\/latest\.json$/, '')}`
    const out = join(site, endpoint.pathname.replace(/^\/|\/?latest\.json$/g, ''))
    writeFileSync(join(tmp, 'notes.md'), 'Faster toasts\n')
    sh('bash', [join(root, 'scripts/release.sh'), '--build', buildFolder(join(tmp, 'next'), nextVersionExe),
      '--secret-key', join(feedBuild, 'update.key'), '--base-url', base, '--out', out, '--version', '0.2.0',
      '--notes', join(tmp, 'notes.md')])
    server = await serve(site, certificate('server', endpoint.hostname), endpoint.hostname, Number(endpoint.port))

    // The decoy offers a version newer still, signed by another key, under the same CA.
    const decoySite = join(tmp, 'decoy')
    mkdirSync(decoySite)
    sh('minisign', ['-G', '-W', '-p', join(tmp, 'decoy.pub'), '-s', join(tmp, 'decoy.key')])
    decoy = await serve(decoySite, certificate('decoy', '127.0.0.1'), '127.0.0.1', 0, decoyRequests)
    writeFileSync(join(decoySite, 'latest.json'), JSON.stringify({ version: '9.9.9', platforms: {} }))
    env = {
      BELVARRO_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${decoy.address().port}/latest.json`,
      BELVARRO_TEST_UPDATE_PUBKEY: readFileSync(join(tmp, 'decoy.pub')).toString('base64'),
      BELVARRO_TEST_UPDATE_CA_FILE: join(feedBuild, 'ca.pem'),
    }
    home = new Home()
    program = await Program.start(home, { program: join(prefix, 'bin/belvarro'), env })
  })

  after(async () => {
    for (const pid of newPid ? [newPid] : []) {
      try { process.kill(pid, 'SIGTERM') } catch {}
    }
    await program?.stop()
    server?.close()
    decoy?.close()
    home?.remove()
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  it('checks, installs, and restarts as the new version with settings and profiles kept', async () => {
    const main = program.main
    // Settings and a profile of the user, and the autostart entry through the stable path.
    const settings = { autoStart: true, startMinimized: false, minimizeToTray: false, masterVolume: 35, countdownDuration: 12 }
    assert.deepEqual(await invoke(main, 'update_app_settings', { settings }), { value: null })
    const profile = { name: 'door', title: 'Door', message: 'Someone is at the door', sound_path: null, image_path: null,
      enabled: true, volume: 0.5, muted: false }
    assert.deepEqual(await invoke(main, 'create_notification_profile', { profile }), { value: null })
    const autostart = readFileSync(join(home.configHome, 'autostart/belvarro-desk.desktop'), 'utf8')
    assert.match(autostart, new RegExp(`Exec="${realpathSync(prefix)}/current/belvarro"`))

    const click = (selector, text) => clickOn(main, selector, text)
    const status = () => updateStatus(main)
    await click('[role="tab"]', 'Settings')
    await waitUntil(async () => (await status()) !== '', 'the Settings page')
    await click('[data-testid="check-updates"]')
    await waitUntil(async () => (await status()).includes('Update available: v0.2.0'), 'the offer on the Settings page')
    assert.ok(program.has(`Update available: ${current} -> 0.2.0`))
    // The environment's feed, key and CA are nothing to an installed copy.
    assert.deepEqual(decoyRequests, [])
    assert.ok(!program.has('Test build'), 'the installed copy announces test hooks')

    const runningExe = realpathSync(join(prefix, 'versions', current, 'belvarro'))
    await click('[data-testid="install-update"]')
    const exited = await program.exited
    assert.equal(exited.code, 0)
    assert.ok(program.has('Installing update: 0.2.0'))
    assert.match(program.output, /Downloaded \d+ of Some\(\d+\)/)
    assert.ok(program.has('Download finished, installing...'))
    assert.ok(program.has('Update installed, restarting...'))
    assert.equal(readlinkSync(join(prefix, 'current')), 'versions/0.2.0')
    assert.ok(existsSync(runningExe), 'the previous version stays')

    // The new process runs the newer executable.
    const newExe = realpathSync(join(prefix, 'versions/0.2.0/belvarro'))
    newPid = await waitUntil(() => processesOf(newExe)[0], 'the new version\'s process', 60000)
    assert.notEqual(newPid, program.process.pid)
    // Its records follow the restart on the output it took over: the settings and the profile as
    // they were, and its own check against the same feed finds nothing newer (it runs 0.2.0).
    const afterRestart = () => program.output.split('Update installed, restarting...')[1] ?? ''
    await waitUntil(() => afterRestart().includes('No update available'), 'the new version\'s own update check', 90000)
    const log = afterRestart()
    assert.ok(log.includes('Application starting...'))
    assert.ok(log.includes('Loaded settings: AppSettings { auto_start: true, start_minimized: false, minimize_to_tray: false, ' +
      'master_volume: 35, countdown_duration: 12 }'), log)
    assert.ok(log.includes("Loaded profile 'door'"), log)
    assert.ok(processesOf(runningExe).length === 0, 'the old version has ended')
    // It has started: nothing is kept to go back to.
    assert.ok(!readdirSync(prefix).includes('.fallback'), readdirSync(prefix).join(' '))
  })
})

describe('an update whose new version fails to start', () => {
  // The release's interface module passes every check before the switch, but the loader refuses
  // it: it needs a library that no installation holds (build/tests/update, unloadable-ui.so).
  const unloadable = join(root, 'build/tests/update/unloadable-ui.so')
  let tmp, prefix, server, home, program, again

  before(async () => {
    assert.ok(existsSync(unloadable), `the unloadable module ${unloadable} is missing`)
    tmp = mkdtempSync(join(tmpdir(), 'belvarro-e2e-update-back-'))
    prefix = join(tmp, 'prefix')
    const site = join(tmp, 'site')
    mkdirSync(site)
    sh('bash', [join(root, 'scripts/install.sh'), '--build', buildFolder(join(tmp, 'build'), join(root, 'build/src/belvarro')),
      '--prefix', prefix])
    const base = `${endpoint.origin}${endpoint.pathname.replace(/\/latest\.json$/, '')}`
    const out = join(site, endpoint.pathname.replace(/^\/|\/?latest\.json$/g, ''))
    sh('bash', [join(root, 'scripts/release.sh'), '--build', buildFolder(join(tmp, 'next'), nextVersionExe, unloadable),
      '--secret-key', join(feedBuild, 'update.key'), '--base-url', base, '--out', out, '--version', '0.2.0'])
    server = await serve(site, certificateFor(tmp, 'server', endpoint.hostname), endpoint.hostname, Number(endpoint.port))
    home = new Home()
    program = await Program.start(home, { program: join(prefix, 'bin/belvarro') })
  })

  after(async () => {
    await again?.stop()
    await program?.stop()
    server?.close()
    home?.remove()
    if (tmp) rmSync(tmp, { recursive: true, force: true })
  })

  it('selects the version that ran before again, says so, and the next start runs it', async () => {
    const main = program.main
    await clickOn(main, '[role="tab"]', 'Settings')
    await waitUntil(async () => (await updateStatus(main)) !== '', 'the Settings page')
    await clickOn(main, '[data-testid="check-updates"]')
    await waitUntil(async () => (await updateStatus(main)).includes('Update available: v0.2.0'), 'the offer')
    await clickOn(main, '[data-testid="install-update"]')
    assert.equal((await program.exited).code, 0)
    assert.ok(program.has('Update installed, restarting...'))

    // The restarted process is the new version, which cannot load its module.
    const back = `Version 0.2.0 could not start; version ${current} is selected again and runs at the next start`
    await waitUntil(() => program.has(back), 'the new version going back', 60000)
    assert.match(program.output, /error while running application: could not load .*belvarro-ui\.so: .*libupdate_gone\.so/)
    await waitUntil(() => readlinkSync(join(prefix, 'current')) === `versions/${current}`, 'current selecting the old version')
    assert.deepEqual(readdirSync(prefix).sort(), ['bin', 'current', 'versions'])
    assert.deepEqual(readdirSync(join(prefix, 'versions')).sort(), ['0.2.0', current].sort())

    // The next start, as the user or the autostart entry makes it, runs the version that ran before.
    again = await Program.start(home, { program: join(prefix, 'bin/belvarro') })
    const oldExe = realpathSync(join(prefix, 'versions', current, 'belvarro'))
    assert.ok(processesOf(oldExe).includes(again.process.pid), 'the next start is not the old version')
  })
})
