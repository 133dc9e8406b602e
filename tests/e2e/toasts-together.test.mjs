// Toasts shown together under mutter, read back from the composited screen as a person sees it.
// Mutter copied a toast's window once at its map, while the page had not drawn its card yet, and
// the card drawn about 25 ms later raised no new damage: in about one round of three, one or two
// of five toasts were mapped, placed and stacked right and the screen went on showing what lay
// behind them until they closed. Every round here starts as soon as the toasts of the one before
// are gone, as an automation's next burst of notifications would.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'

import { Home, Program, compositorRuns, invoke, root, sleep, waitUntil } from './harness.mjs'

const support = await import(join(root, 'ui/browser-tests/support.mjs'))
const screen = { width: 1280, height: 800 }
const rounds = 8

describe('toasts shown together under mutter', () => {
  let home
  let program

  before(async () => {
    home = new Home()
    program = await Program.start(home, {
      windowManager: 'mutter',
      panel: true,
      screen,
      beforeProgram: async (xenv) => assert.equal(compositorRuns(xenv), true, 'mutter composites'),
    })
  })

  after(async () => {
    await program?.stop()
    home?.remove()
  })

  const screenshot = () => support.decodePng(execFileSync('import', ['-window', 'root', '-depth', '8', 'png24:-'],
    { env: program.xenv, maxBuffer: 64 << 20 }))
  const pixel = (image, x, y) => {
    const i = (y * image.width + x) * 4
    return [image.data[i], image.data[i + 1], image.data[i + 2]]
  }
  // The toast card's colour, where its text leaves it plain (left of the title, half-way down).
  const isCard = ([r, g, b]) => r > 150 && b > 150 && g < 120
  const toastIds = () => program.windowIds('--all', '--onlyvisible', '--pid', String(program.process.pid), '--name', '^Notification$')

  it(`every toast of six shown at once draws its card, ${rounds} rounds in a row`, async () => {
    const unpainted = []
    for (let round = 0; round < rounds; round++) {
      await waitUntil(() => toastIds().length === 0, 'the toasts of the round before to close', 30000)
      const since = program.output.length
      const replies = await Promise.all([0, 1, 2, 3, 4, 5].map((n) =>
        invoke(program.main, 'show_toast', { title: `Round ${round}.${n}`, message: 'm', imagePath: null })))
      assert.deepEqual(replies, replies.map(() => ({ value: null })))
      await waitUntil(() => (program.output.slice(since).match(/Positioning toast/g) ?? []).length >= 5, 'five toasts placed', 15000)
      // Time for any frame to reach the screen: a card missing after this stayed missing.
      await sleep(800)
      const places = toastIds().flatMap((id) => {
        try {
          return [{ id, ...program.windowGeometry(id) }]
        } catch {
          return []  // closed meanwhile
        }
      })
      const shot = screenshot()
      for (const p of places) {
        const seen = pixel(shot, p.x + 30, p.y + 50)
        if (!isCard(seen)) unpainted.push(`round ${round}: the toast at ${p.x},${p.y} shows ${seen}`)
      }
    }
    assert.deepEqual(unpainted, [], 'toasts on screen without their card')
  })
})
