import { describe, expect, it } from 'vitest'
import { listKitFiles, readKitFile } from '../testing/readSource'

// The web views are Chromium 102. A rule that leans on something newer silently does nothing
// there, so the kit's style sources must not use it on the main road.
function styleText(source: string, path: string): string {
  const css = path.endsWith('.vue') ? [...source.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n') : source
  return css.replace(/\/\*[\s\S]*?\*\//g, '')
}

const FORBIDDEN: Array<[string, RegExp]> = [
  ['color-mix()', /color-mix\(/],
  ['relative colour syntax', /\b(rgb|hsl|hwb|lab|lch|oklab|oklch|color)\(\s*from\b/],
  ['dynamic viewport units', /\d(dvb|dvi|dvh|dvw|svh|lvh)\b/],
  [':has()', /:has\(/],
]

describe('kit stylesheets fit the Chromium 102 engine', async () => {
  const files = await listKitFiles(['.css', '.vue'])

  it('finds the kit style sources', () => {
    expect(files).toContain('styles/tokens.css')
    expect(files).toContain('button/UiButton.vue')
  })

  it.each(files)('%s', async (path) => {
    const css = styleText(await readKitFile(path), path)
    for (const [name, pattern] of FORBIDDEN) {
      expect(pattern.test(css), `${path} uses ${name}`).toBe(false)
    }
    // Container queries only as a progressive extra for squircle corners.
    const containers = css.match(/@container/g)?.length ?? 0
    const guarded = css.match(/@supports\s*\(corner-shape:\s*squircle\)\s*\{\s*@container/g)?.length ?? 0
    expect(containers, `${path} has an unguarded container query`).toBe(guarded)
  })
})
