// Self-update end to end: the program installed by scripts/install.sh into a temporary prefix finds
// a newer version on a local HTTPS feed (test CA made here with openssl, package signed here with
// the minisign tool), installs it from the Settings page and comes back as the new version with
// its settings and profiles.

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

// A HTTPS server for the files of `dir`.
function serve(dir, tls) {
  const server = createServer(tls, (req, res) => {
    const file = join(dir, decodeURIComponent(new URL(req.url, 'https://x').pathname).replace(/^\/+/, ''))
    if (!file.startsWith(dir + '/') || !existsSync(file)) {
      res.writeHead(404).end('not found')
      return
    }
    const body = readFileSync(file)
    res.writeHead(200, { 'Content-Length': body.length }).end(body)
  })
  return new Promise((res) => server.listen(0, '127.0.0.1', () => res(server)))
}

describe('self-update of an installed copy', () => {
  let tmp, prefix, site, server, home, program, env, newPid

  before(async () => {
    assert.ok(existsSync(nextVersionExe), `the newer build ${nextVersionExe} is missing`)
    tmp = mkdtempSync(join(tmpdir(), 'belvarro-e2e-update-'))
    prefix = join(tmp, 'prefix')
    site = join(tmp, 'site')
    mkdirSync(site)
    // Test CA and the server's certificate for 127.0.0.1.
    const ossl = (...args) => sh('openssl', args, { cwd: tmp })
    ossl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
      '-out', 'ca.pem', '-days', '2', '-subj', '/CN=belvarro-e2e-ca', '-addext', 'basicConstraints=critical,CA:TRUE')
    ossl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key',
      '-out', 'server.csr', '-subj', '/CN=127.0.0.1')
    writeFileSync(join(tmp, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n')
    ossl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext')
    sh('minisign', ['-G', '-W', '-p', join(tmp, 'update.pub'), '-s', join(tmp, 'update.key')])

    // The installed copy (this build) and the package of the newer build (0.2.0).
    sh('bash', [join(root, 'scripts/install.sh'), '--build', join(root, 'build'), '--prefix', prefix])
    const pkg = join(tmp, 'package')
    mkdirSync(pkg)
    cpSync(nextVersionExe, join(pkg, 'belvarro'))
    chmodSync(join(pkg, 'belvarro'), 0o755)
    cpSync(join(root, 'build/src/belvarro-ui.so'), join(pkg, 'belvarro-ui.so'))
    cpSync(join(root, 'build/src/assets'), join(pkg, 'assets'), { recursive: true })
    sh('tar', ['-C', pkg, '-czf', join(site, 'belvarro-0.2.0.tar.gz'), 'belvarro', 'belvarro-ui.so', 'assets'])
    sh('minisign', ['-S', '-s', join(tmp, 'update.key'), '-m', join(site, 'belvarro-0.2.0.tar.gz'), '-t', 'belvarro 0.2.0'])

    server = await serve(site, { key: readFileSync(join(tmp, 'server.key')), cert: readFileSync(join(tmp, 'server.pem')) })
    const base = `https://127.0.0.1:${server.address().port}`
    writeFileSync(join(site, 'latest.json'), JSON.stringify({
      version: '0.2.0',
      notes: 'Faster toasts',
      platforms: {
        'linux-x86_64': {
          url: `${base}/belvarro-0.2.0.tar.gz`,
          signature: readFileSync(join(site, 'belvarro-0.2.0.tar.gz.minisig'), 'utf8'),
        },
      },
    }))
    env = {
      BELVARRO_TEST_UPDATE_ENDPOINT: `${base}/latest.json`,
      BELVARRO_TEST_UPDATE_PUBKEY: readFileSync(join(tmp, 'update.pub')).toString('base64'),
      BELVARRO_TEST_UPDATE_CA_FILE: join(tmp, 'ca.pem'),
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

    // (This engine predates what Playwright's locators need; the page's own elements are clicked.)
    const click = (selector, text) => main.evaluate(([sel, t]) => {
      const el = [...document.querySelectorAll(sel)].find((e) => !t || e.textContent.includes(t))
      if (!el) throw new Error(`no ${sel} ${t ?? ''}`)
      el.click()
    }, [selector, text])
    const status = () => main.evaluate(() => document.querySelector('[data-testid="update-status"]')?.textContent ?? '')
    await click('[role="tab"]', 'Settings')
    await waitUntil(async () => (await status()) !== '', 'the Settings page')
    await click('[data-testid="check-updates"]')
    await waitUntil(async () => (await status()).includes('Update available: v0.2.0'), 'the offer on the Settings page')
    assert.ok(program.has(`Update available: ${current} -> 0.2.0`))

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
  })
})
