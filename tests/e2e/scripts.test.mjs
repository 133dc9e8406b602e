// The README's scripts, run for real in a scratch copy of the repository.

import { after, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { root } from './harness.mjs'

describe('the build script with a stand-in cmake', () => {
  const dir = mkdtempSync(join(tmpdir(), 'belvarro-scripts-'))
  after(() => rmSync(dir, { recursive: true, force: true }))
  for (const d of ['scripts', 'build', 'bin']) mkdirSync(join(dir, d))
  copyFileSync(join(root, 'scripts/build.sh'), join(dir, 'scripts/build.sh'))
  // Nothing to install, no front end, an existing build folder: only the build step runs.
  writeFileSync(join(dir, 'scripts/setup.sh'), '')
  writeFileSync(join(dir, 'scripts/node-env.sh'), '')
  writeFileSync(join(dir, 'build/build.ninja'), '')

  const cases = [
    { name: 'passes on the failure of the build', output: '[1/2] Building x.o\nx.cpp:1: error: broken', status: 3 },
    { name: 'succeeds when the build does, all its lines being progress', output: '[1/2] Building x.o\n[2/2] Linking x', status: 0 },
  ]
  for (const c of cases) {
    it(c.name, () => {
      const cmake = join(dir, 'bin/cmake')
      writeFileSync(cmake, `#!/bin/sh\nprintf '%s\\n' '${c.output}'\nexit ${c.status}\n`)
      chmodSync(cmake, 0o755)
      const run = spawnSync('bash', [join(dir, 'scripts/build.sh')], {
        env: { ...process.env, PATH: `${join(dir, 'bin')}:${process.env.PATH}` }, encoding: 'utf8',
      })
      assert.equal(run.status, c.status, run.stdout + run.stderr)
      assert.doesNotMatch(run.stdout, /\[\d+\/\d+\]/, 'progress lines are dropped')
      if (c.status) assert.match(run.stdout, /error: broken/)
    })
  }
})
