import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { readKitFile } from '../testing/readSource'
import {
  adjustHslLightness,
  mixOklchCoords,
  mixSrgb,
  parseColor,
  rgbToOklch,
  toHex,
  type Rgba,
} from './palette'
import { accentMappingCss, accentProperties, applyAccentPalette, SHADE_MIXES, watchAccentColor } from './accent'

function color(text: string): Rgba {
  const parsed = parseColor(text)
  if (!parsed) throw new Error(`unparsable test colour ${text}`)
  return parsed
}

// Reference values: what a current Chromium's getComputedStyle() reports for the same
// color-mix() / relative-colour expressions (channels as color(srgb …), oklch as oklch(…)).
describe('colour mixes equal the engine arithmetic', () => {
  it.each([
    ['#ea00a8', 10, 'white', [0.991765, 0.9, 0.965882, 1]],
    ['#ea00a8', 70, 'white', [0.942353, 0.3, 0.761176, 1]],
    ['#ea00a8', 85, 'black', [0.78, 0, 0.56, 1]],
    ['#ea00a8', 25, 'black', [0.229412, 0, 0.164706, 1]],
    ['#0078d4', 10, 'white', [0.9, 0.947059, 0.983137, 1]],
    ['#0078d4', 40, 'white', [0.6, 0.788235, 0.932549, 1]],
    ['#0078d4', 55, 'black', [0, 0.258824, 0.457255, 1]],
    ['#3d8b37', 30, 'white', [0.771765, 0.863529, 0.764706, 1]],
    ['#3d8b37', 85, 'black', [0.203333, 0.463333, 0.183333, 1]],
    ['#ea00a8', 10, 'transparent', [0.917647, 0, 0.658824, 0.1]],
  ] as const)('color-mix(in srgb, %s %d%%, %s)', (a, share, b, expected) => {
    const mixed = mixSrgb(color(a), color(b), share)
    const [r, g, bl, alpha] = expected
    expect(mixed.r).toBeCloseTo(r, 5)
    expect(mixed.g).toBeCloseTo(g, 5)
    expect(mixed.b).toBeCloseTo(bl, 5)
    expect(mixed.a).toBeCloseTo(alpha, 5)
  })

  it.each([
    ['#ea00a8', 'white', [0.855113, 0.101613, 345.898]],
    ['#ea00a8', 'black', [0.239732, 0.101583, 345.898]],
    ['#0078d4', 'white', [0.833716, 0.0640794, 251.319]],
    ['#0078d4', 'black', [0.218335, 0.0640488, 251.319]],
    ['#3d8b37', 'white', [0.83396, 0.054847, 142.201]],
    ['#3d8b37', 'black', [0.21858, 0.0548164, 142.201]],
  ] as const)('color-mix(in oklch, %s 50%%, %s 80%%) normalises the shares and keeps the hue', (a, b, expected) => {
    const mixed = mixOklchCoords(color(a), color(b), 50, 80)
    expect(mixed.l).toBeCloseTo(expected[0], 4)
    expect(mixed.c).toBeCloseTo(expected[1], 4)
    expect(mixed.h).toBeCloseTo(expected[2], 1)
    expect(mixed.alpha).toBe(1)
  })

  it('takes the shorter arc between two hues', () => {
    // red (h ≈ 29) and magenta-ish (h ≈ 328): the short way crosses 0, not 180
    const mixed = mixOklchCoords(color('#ff0000'), color('#ff00ff'), 50)
    const h = mixed.h ?? NaN
    expect(h > 328 || h < 29).toBe(true)
  })

  it('treats white and black as hueless', () => {
    expect(rgbToOklch(color('#ffffff')).h).toBeNull()
    expect(rgbToOklch(color('#000000')).h).toBeNull()
    expect(rgbToOklch(color('#ea00a8')).h).not.toBeNull()
  })

  it.each([
    ['#f9fafb', '#dae1e7'],
    ['#1e293b', '#0d1219'],
    ['#334155', '#202935'],
  ])('hsl(from %s h s calc(l - 10)) is %s', (input, expected) => {
    expect(toHex(adjustHslLightness(color(input), -10))).toBe(expected)
  })

  it('holds lightness within 0..100', () => {
    expect(toHex(adjustHslLightness(color('#0a0a0a'), -10))).toBe('#000000')
    expect(toHex(adjustHslLightness(color('#f5f5f5'), 10))).toBe('#ffffff')
  })
})

describe('parseColor', () => {
  it.each([
    ['#EA00A8', '#ea00a8'],
    ['#fff', '#ffffff'],
    ['#ea00a880', '#ea00a880'],
    ['rgb(234, 0, 168)', '#ea00a8'],
    ['rgba(234, 0, 168, 0.5)', '#ea00a880'],
    ['rgb(234 0 168 / 50%)', '#ea00a880'],
    ['color(srgb 0.917647 0 0.658824)', '#ea00a8'],
    ['  white ', '#ffffff'],
  ])('%s → %s', (input, hex) => {
    expect(toHex(color(input))).toBe(hex)
  })

  it.each([[''], ['#12345'], ['accent'], ['rgb(1, 2)'], ['hsl(0 0% 0%)'], ['#gggggg'], [null], [undefined]])(
    'refuses %s',
    (input) => {
      expect(parseColor(input as string | null | undefined)).toBeNull()
    },
  )
})

describe('accent palette', () => {
  let tokensCss = ''
  beforeAll(async () => {
    tokensCss = await readKitFile('styles/tokens.css')
  })

  afterEach(() => {
    document.head.innerHTML = ''
    document.documentElement.removeAttribute('style')
  })

  it("the stylesheet's built-in shades are the #ea00a8 mixes", () => {
    const expected = accentProperties(color('#ea00a8'))
    for (const [shade] of SHADE_MIXES) {
      const hex = expected[`--kesno-quorvel-${shade}`]
      expect(tokensCss).toContain(`--kesno-quorvel-${shade}: var(--quorvel-custom-${shade}, ${hex});`)
      expect(tokensCss).toContain(`--kesno-quorvel-${shade}-rgb: ${expected[`--kesno-quorvel-${shade}-rgb`]};`)
    }
  })

  it('shades of a system accent', () => {
    const props = accentProperties(color('#0078d4'))
    expect(props['--quorvel-accent']).toBe('#0078d4')
    expect(props['--kesno-quorvel-accent']).toBe('#0078d4')
    expect(props['--kesno-quorvel-500']).toBe('#0078d4')
    expect(props['--kesno-quorvel-50']).toBe('#e6f2fb') // 0.9 0.947059 0.983137
    expect(props['--kesno-quorvel-800']).toBe('#004275') // 0 0.258824 0.457255
    expect(props['--kesno-quorvel-500-rgb']).toBe('0 120 212')
  })

  it('writes the mapping into the page style element and outranks both themes', () => {
    document.head.innerHTML = '<style data-quorvel-accent></style><style id="kit"></style>'
    expect(applyAccentPalette('#0078d4')).toBe(true)
    const mapping = document.head.querySelector('style[data-quorvel-accent]')!
    expect(document.head.querySelectorAll('style[data-quorvel-accent]')).toHaveLength(1)
    expect(mapping.textContent).toBe(accentMappingCss(color('#0078d4')))
    expect(mapping.textContent).toMatch(/^:root:root \{/)
    expect(mapping.textContent).toContain('--kesno-quorvel-600: #0066b4;')
  })

  it('creates the style element when the page has none', () => {
    applyAccentPalette('#3d8b37')
    expect(document.head.querySelector('style[data-quorvel-accent]')?.textContent).toContain(
      '--kesno-quorvel-500: #3d8b37;',
    )
  })

  it.each([[null], [''], ['not a colour']])('clears the mapping for %s so the kit shades apply', (value) => {
    applyAccentPalette('#0078d4')
    expect(applyAccentPalette(value)).toBe(false)
    expect(document.head.querySelector('style[data-quorvel-accent]')?.textContent).toBe('')
  })

  it('follows the inline --accent-color of the html element', async () => {
    const stop = watchAccentColor()
    const mapping = () => document.head.querySelector('style[data-quorvel-accent]')?.textContent ?? ''
    document.documentElement.style.setProperty('--accent-color', '#0078d4')
    await Promise.resolve()
    expect(mapping()).toContain('--kesno-quorvel-500: #0078d4;')
    document.documentElement.style.setProperty('--accent-color', '#3d8b37')
    await Promise.resolve()
    expect(mapping()).toContain('--kesno-quorvel-500: #3d8b37;')
    stop()
    document.documentElement.style.setProperty('--accent-color', '#ea00a8')
    await Promise.resolve()
    expect(mapping()).toContain('--kesno-quorvel-500: #3d8b37;')
  })
})
