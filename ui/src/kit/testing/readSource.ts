// Reads kit source files as text. Vitest turns imported stylesheets into empty modules, so
// tests that check what a stylesheet says read the files themselves (the tests run in Node).
interface NodeFs {
  readFileSync(path: URL, encoding: 'utf8'): string
  readdirSync(path: URL, options: { recursive: true; encoding: 'utf8' }): string[]
}

async function nodeFs(): Promise<NodeFs> {
  const specifier: string = 'node:fs'
  return (await import(/* @vite-ignore */ specifier)) as NodeFs
}

// Kept apart from the URL constructor so the bundler does not rewrite it as an asset URL.
function kitUrl(pathFromKit: string): URL {
  const here = import.meta.url
  return new URL('../' + pathFromKit, here)
}

export async function readKitFile(pathFromKit: string): Promise<string> {
  return (await nodeFs()).readFileSync(kitUrl(pathFromKit), 'utf8')
}

/** Paths (relative to the kit folder) of every kit file whose name ends with one of `endings`. */
export async function listKitFiles(endings: string[]): Promise<string[]> {
  const all = (await nodeFs()).readdirSync(kitUrl(''), { recursive: true, encoding: 'utf8' })
  return all.filter((path) => endings.some((ending) => path.endsWith(ending))).sort()
}
