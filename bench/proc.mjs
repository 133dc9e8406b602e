// What the bench reads about a process tree from /proc: its members, CPU time and own memory.

import { execFileSync } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'

// Process ids at and below `pid`.
export function processTree(pid) {
  const children = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(entry))
    } catch {
      // gone meanwhile
    }
  }
  const out = []
  const todo = [pid]
  while (todo.length) {
    const p = todo.pop()
    out.push(p)
    todo.push(...(children.get(p) ?? []))
  }
  return out
}

const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100

// CPU seconds spent by the tree (user + system, with reaped children).
export function treeCpu(pid) {
  let total = 0
  for (const p of processTree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8')
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      total += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])
    } catch {
      // gone meanwhile
    }
  }
  return total / ticks
}

// Own memory of one process in MiB: anonymous plus shared-memory PSS, so pages shared between
// processes (and with other programs) are split rather than counted again; 0 once it is gone.
export function processPss(pid) {
  let kib = 0
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
    for (const key of ['Pss_Anon', 'Pss_Shmem']) {
      const m = text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))
      if (m) kib += Number(m[1])
    }
  } catch {
    // gone meanwhile
  }
  return kib / 1024
}

// Own memory of the tree in MiB (processPss summed over it).
export function treePss(pid) {
  return processTree(pid).reduce((total, p) => total + processPss(p), 0)
}
