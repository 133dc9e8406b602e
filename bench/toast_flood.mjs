// Peak memory of the real program under a flood of toasts: 1000 presses in 10 s from the main
// page (show_toast, the road every toast takes), sampling the resident memory of the program and
// all its processes (the web engine's renderers among them) every 100 ms until the flood has been
// worked off. Also reports the most toast windows open at once and the slowest answer of the
// main page meanwhile.
//
//   node bench/toast_flood.mjs [presses] [seconds]

import { readFileSync } from 'node:fs'
import { Home, Program, invoke, sleep } from '../tests/e2e/harness.mjs'
import { processTree, treePss } from './proc.mjs'

const presses = Number(process.argv[2] ?? 1000)
const seconds = Number(process.argv[3] ?? 10)

// Resident bytes of `pid` and every process below it; `own` counts the anonymous and shared-memory
// PSS instead (pages shared between the processes split, not counted again).
function treeRss(pid, own = false) {
  if (own) return treePss(pid) * 1048576
  let total = 0
  for (const p of processTree(pid)) {
    try {
      const m = readFileSync(`/proc/${p}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)
      if (m) total += Number(m[1]) * 1024
    } catch {
      // gone meanwhile
    }
  }
  return total
}

const toastPages = (program) => program.pages().filter((p) => !p.isClosed() && new URL(p.url()).pathname === '/toast').length
const mib = (bytes) => Math.round(bytes / 1048576)

const home = new Home()
const program = await Program.start(home)
try {
  const pid = program.process.pid
  const idle = treeRss(pid)
  const idleOwn = treeRss(pid, true)
  let peak = idle
  let peakOwn = idleOwn
  let mostToasts = 0
  let slowestMain = 0
  let sampling = true
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, treeRss(pid))
      peakOwn = Math.max(peakOwn, treeRss(pid, true))
      mostToasts = Math.max(mostToasts, toastPages(program))
      const t0 = Date.now()
      await invoke(program.main, 'get_connection_status')
      slowestMain = Math.max(slowestMain, Date.now() - t0)
      await sleep(100)
    }
  })()

  const batches = seconds * 10
  const perBatch = Math.ceil(presses / batches)
  const started = Date.now()
  let sent = 0
  const replies = []
  for (let b = 0; b < batches && sent < presses; b++) {
    const n = Math.min(perBatch, presses - sent)
    const first = sent
    replies.push(program.main.evaluate(([from, count]) => Promise.all(Array.from({ length: count }, (_, i) =>
      window.__BELVARRO__.invoke('show_toast', { title: `Press ${from + i}`, message: 'flood', imagePath: null })
        .then(() => true, () => false))), [first, n]))
    sent += n
    await sleep(Math.max(0, started + (b + 1) * 100 - Date.now()))
  }
  const answered = (await Promise.all(replies)).flat()
  const floodMs = Date.now() - started
  // Until every press has been built or dropped and every toast has closed again (bounded, so a
  // broken build still ends).
  const count = (pattern) => (program.output.match(pattern) ?? []).length
  const built = () => count(/Creating individual toast window/g)
  const dropped = () => count(/Too many toasts waiting, dropped the oldest/g)
  const end = Date.now() + 180000
  while ((built() + dropped() < sent || toastPages(program) > 0) && Date.now() < end) await sleep(200)
  sampling = false
  await sampler

  const result = {
    presses: sent,
    flood_ms: floodMs,
    answered_ok: answered.filter(Boolean).length,
    toasts_built: built(),
    toasts_dropped: dropped(),
    most_toast_windows: mostToasts,
    idle_rss_mib: mib(idle),
    peak_rss_mib: mib(peak),
    idle_pss_mib: mib(idleOwn),
    peak_pss_mib: mib(peakOwn),
    slowest_main_answer_ms: slowestMain,
  }
  console.log(JSON.stringify(result, null, 2))
} finally {
  await program.stop()
  home.remove()
}
