// The maintainers' scripts: install.sh lays out a prefix for self-updates from a build, and
// release.sh packages, signs and describes a release, refusing builds with the updater's test hooks.
// Both run on stand-in build folders (a tiny program and its assets).

import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync,
  writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { root } from './harness.mjs'

const script = (name, args) => spawnSync('bash', [join(root, 'scripts', name), ...args], { encoding: 'utf8' })

// A stand-in build folder: src/belvarro printing `text`, its interface module holding `module`,
// src/assets, and a CMake cache.
function fakeBuild(dir, text, { testing = false, module = 'module' } = {}) {
  mkdirSync(join(dir, 'src/assets'), { recursive: true })
  writeFileSync(join(dir, 'src/belvarro'), `#!/bin/sh\necho ${text}\n`)
  chmodSync(join(dir, 'src/belvarro'), 0o755)
  writeFileSync(join(dir, 'src/belvarro-ui.so'), `${module}\n`)
  writeFileSync(join(dir, 'src/assets/splash.html'), '<html></html>\n')
  writeFileSync(join(dir, 'CMakeCache.txt'), `BELVARRO_UPDATE_TESTING:BOOL=${testing ? 'ON' : 'OFF'}\n`)
  return dir
}

describe('install and release scripts', () => {
  let tmp
  before(() => { tmp = mkdtempSync(join(tmpdir(), 'belvarro-scripts-')) })
  after(() => rmSync(tmp, { recursive: true, force: true }))

  it('install.sh lays out versions, the current link and the launcher, and switches versions', () => {
    const prefix = join(tmp, 'prefix')
    let r = script('install.sh', ['--build', fakeBuild(join(tmp, 'b1'), 'one'), '--prefix', prefix, '--version', '1.0.0'])
    assert.equal(r.status, 0, r.stderr)
    assert.equal(readlinkSync(join(prefix, 'current')), 'versions/1.0.0')
    assert.equal(execFileSync(join(prefix, 'bin/belvarro')).toString(), 'one\n')
    assert.match(readFileSync(join(prefix, 'bin/belvarro'), 'utf8'), new RegExp(`exec "${realpathSync(prefix)}/current/belvarro"`))

    r = script('install.sh', ['--build', fakeBuild(join(tmp, 'b2'), 'two'), '--prefix', prefix, '--version', '1.1.0'])
    assert.equal(r.status, 0, r.stderr)
    assert.equal(readlinkSync(join(prefix, 'current')), 'versions/1.1.0')
    assert.equal(execFileSync(join(prefix, 'bin/belvarro')).toString(), 'two\n')
    assert.deepEqual(readdirSync(join(prefix, 'versions')).sort(), ['1.0.0', '1.1.0'])
    assert.deepEqual(readdirSync(prefix).sort(), ['bin', 'current', 'versions'])

    // Bad input is refused before anything changes.
    const noModule = fakeBuild(join(tmp, 'b-no-module'), 'x')
    rmSync(join(noModule, 'src/belvarro-ui.so'))
    for (const args of [['--version', '1.2'], ['--build', join(tmp, 'nothing')], ['--build', noModule], ['--bogus']]) {
      r = script('install.sh', ['--build', join(tmp, 'b2'), '--prefix', prefix, ...args])
      assert.notEqual(r.status, 0, args.join(' '))
      assert.equal(readlinkSync(join(prefix, 'current')), 'versions/1.1.0')
    }
  })

  it('install.sh installs the version the project declares when none is given', () => {
    const declared = readFileSync(join(root, 'CMakeLists.txt'), 'utf8').match(/^project\(belvarro VERSION ([^ )]+)/m)[1]
    const prefix = join(tmp, 'prefix-default')
    const r = script('install.sh', ['--build', fakeBuild(join(tmp, 'b3'), 'three'), '--prefix', prefix])
    assert.equal(r.status, 0, r.stderr)
    assert.equal(readlinkSync(join(prefix, 'current')), `versions/${declared}`)
  })

  it('release.sh writes a package, its minisign signature and the feed', () => {
    execFileSync('minisign', ['-G', '-W', '-p', join(tmp, 'r.pub'), '-s', join(tmp, 'r.key')], { stdio: 'ignore' })
    writeFileSync(join(tmp, 'notes.md'), 'Faster toasts\n')
    const out = join(tmp, 'release')
    const r = script('release.sh', ['--build', fakeBuild(join(tmp, 'rel'), 'released'), '--secret-key', join(tmp, 'r.key'),
      '--base-url', 'https://updates.example.test/belvarro/', '--out', out, '--notes', join(tmp, 'notes.md'), '--version', '2.0.0'])
    assert.equal(r.status, 0, r.stderr)
    const name = 'belvarro-2.0.0-linux-x86_64.tar.gz'
    const feed = JSON.parse(readFileSync(join(out, 'latest.json'), 'utf8'))
    assert.equal(feed.version, '2.0.0')
    // The signed comment names the version and the platform, which the updater checks.
    assert.match(readFileSync(join(out, `${name}.minisig`), 'utf8'), /^trusted comment: belvarro 2\.0\.0 linux-x86_64$/m)
    assert.equal(feed.notes, 'Faster toasts')
    assert.deepEqual(Object.keys(feed.platforms), ['linux-x86_64'])
    assert.equal(feed.platforms['linux-x86_64'].url, `https://updates.example.test/belvarro/${name}`)
    assert.equal(feed.platforms['linux-x86_64'].signature, readFileSync(join(out, `${name}.minisig`), 'utf8'))
    // The tool itself accepts the signature, and the package holds the program at its top.
    execFileSync('minisign', ['-V', '-p', join(tmp, 'r.pub'), '-m', join(out, name)], { stdio: 'ignore' })
    assert.deepEqual(execFileSync('tar', ['-tzf', join(out, name)]).toString().trim().split('\n').sort(),
      ['assets/', 'assets/splash.html', 'belvarro', 'belvarro-ui.so'])
  })

  it('release.sh refuses test builds and plain-http addresses', () => {
    execFileSync('minisign', ['-G', '-W', '-f', '-p', join(tmp, 'x.pub'), '-s', join(tmp, 'x.key')], { stdio: 'ignore' })
    const cases = [
      [fakeBuild(join(tmp, 't1'), 'x', { testing: true }), 'https://u.example.test', /is a test build/],
      // A program with the hooks compiled in is refused even when the cache says otherwise.
      [fakeBuild(join(tmp, 't2'), 'BELVARRO_TEST_UPDATE_CA_FILE'), 'https://u.example.test', /is a test build/],
      // The updater, and with it the hooks, is in the interface module.
      [fakeBuild(join(tmp, 't4'), 'x', { module: 'BELVARRO_TEST_UPDATE_ENDPOINT' }), 'https://u.example.test', /is a test build/],
      [fakeBuild(join(tmp, 't3'), 'x'), 'http://u.example.test', /must be an https:\/\/ address/],
    ]
    for (const [build, base, message] of cases) {
      const out = join(build, 'out')
      const r = script('release.sh', ['--build', build, '--secret-key', join(tmp, 'x.key'), '--base-url', base, '--out', out, '--version', '1.0.0'])
      assert.notEqual(r.status, 0)
      assert.match(r.stderr, message)
      assert.equal(existsSync(out), false, 'nothing is written')
    }
  })

  it('install.sh refuses a build with the updater test hooks, and nothing changes', () => {
    const prefix = join(tmp, 'prefix-hooks')
    let r = script('install.sh', ['--build', fakeBuild(join(tmp, 'h0'), 'plain'), '--prefix', prefix, '--version', '1.0.0'])
    assert.equal(r.status, 0, r.stderr)
    for (const build of [fakeBuild(join(tmp, 'h1'), 'x', { testing: true }),
      fakeBuild(join(tmp, 'h2'), 'x', { module: 'BELVARRO_TEST_UPDATE_ENDPOINT' }),
      fakeBuild(join(tmp, 'h3'), 'BELVARRO_TEST_UPDATE_CA_FILE')]) {
      r = script('install.sh', ['--build', build, '--prefix', prefix, '--version', '1.1.0'])
      assert.notEqual(r.status, 0)
      assert.match(r.stderr, /is a build with the updater's test hooks/)
      assert.equal(readlinkSync(join(prefix, 'current')), 'versions/1.0.0')
      assert.deepEqual(readdirSync(join(prefix, 'versions')), ['1.0.0'])
    }
  })

  it('--help prints the usage and nothing else', () => {
    for (const [name, first, last] of [
      ['install.sh', 'Installs a build of the program', 'it installs nothing of the system'],
      ['release.sh', 'Makes a release from a build', '-DBELVARRO_UPDATE_ENDPOINT='],
    ]) {
      const r = script(name, ['--help'])
      assert.equal(r.status, 0, r.stderr)
      const lines = r.stdout.trimEnd().split('\n')
      assert.ok(lines[0].startsWith(first), lines[0])
      assert.ok(lines.at(-1).includes(last), lines.at(-1))
      assert.ok(!lines.some((l) => /^(set |root=|#)/.test(l)), r.stdout)
    }
  })
})
