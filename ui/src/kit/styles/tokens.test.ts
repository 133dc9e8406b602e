import { beforeAll, describe, expect, it } from 'vitest'
import { listKitFiles, readKitFile } from '../testing/readSource'

// Custom properties set from script rather than in a stylesheet.
const SET_BY_SCRIPT = ['--ui-link-color', '--ui-link-hover-color', '--divider-color', '--divider-thickness']

let sources: Array<{ path: string; css: string }> = []

beforeAll(async () => {
  const paths = await listKitFiles(['.css', '.vue'])
  sources = await Promise.all(
    paths.map(async (path) => {
      const text = await readKitFile(path)
      const css = path.endsWith('.vue') ? [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n') : text
      return { path, css: css.replace(/\/\*[\s\S]*?\*\//g, '') }
    }),
  )
})

function block(css: string, selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {`)
  const body = css.slice(start, css.indexOf('\n}', start))
  return new Map([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]))
}

describe('design tokens', () => {
  it('every custom property used without a fallback is defined by the kit', () => {
    const defined = new Set(SET_BY_SCRIPT)
    for (const { css } of sources) for (const m of css.matchAll(/(--[\w-]+)\s*:/g)) defined.add(m[1])
    const missing: string[] = []
    for (const { path, css } of sources) {
      for (const m of css.matchAll(/var\(\s*(--[\w-]+)\s*\)/g)) if (!defined.has(m[1])) missing.push(`${path}: ${m[1]}`)
    }
    expect(missing).toEqual([])
  })

  it('the dark theme reverses the neutral and gray scales and keeps the others', async () => {
    const tokens = sources.find((s) => s.path === 'styles/tokens.css')!.css
    const light = block(tokens, ':root')
    const dark = block(tokens, "[data-theme='dark']")
    const shades = ['50', '100', '200', '300', '400', '500', '600', '700', '800', '900', '950']
    for (const scale of ['neutral', 'gray']) {
      shades.forEach((shade, i) => {
        expect(dark.get(`--kesno-${scale}-${shade}`)).toBe(light.get(`--kesno-${scale}-${shades[shades.length - 1 - i]}`))
      })
    }
    for (const scale of ['red', 'green', 'yellow', 'purple']) {
      expect([...dark.keys()].some((name) => name.startsWith(`--kesno-${scale}-`))).toBe(false)
    }
  })

  it('each rgb companion matches its colour in both themes', () => {
    const tokens = sources.find((s) => s.path === 'styles/tokens.css')!.css
    const hexToTriplet = (hex: string) => {
      const h = hex.replace('#', '')
      const full = h.length === 3 ? h.split('').map((c) => c + c).join('') : h
      return [0, 2, 4].map((i) => Number.parseInt(full.slice(i, i + 2), 16)).join(' ')
    }
    for (const selector of [':root', "[data-theme='dark']"]) {
      const values = block(tokens, selector)
      for (const [name, value] of values) {
        if (!name.endsWith('-rgb') || value.startsWith('var(')) continue
        const base = values.get(name.slice(0, -4)) ?? block(tokens, ':root').get(name.slice(0, -4))
        if (!base || !base.startsWith('#')) continue
        expect(value, `${selector} ${name}`).toBe(hexToTriplet(base))
      }
    }
  })
})
