// The accent palette: one accent colour and eleven shades mixed from it.
//
// The stylesheet form would be `color-mix(in srgb, var(--accent-color) 10%, white)` and so on; the
// web views cannot evaluate that, so the shades are computed here and written as plain values into
// the page's `<style data-quorvel-accent>` element, whose rules outrank the kit's own definitions
// in both themes.
import { mixOklch, mixSrgb, parseColor, toHex, toRgbTriplet, type Rgba } from './palette'

export const DEFAULT_ACCENT = '#ea00a8'

export type Shade = 50 | 100 | 200 | 300 | 400 | 500 | 600 | 700 | 800 | 900 | 950

/** Each shade as (partner colour, share of the accent in per cent); 500 is the accent itself. */
export const SHADE_MIXES: ReadonlyArray<readonly [Shade, 'white' | 'black' | null, number]> = [
  [50, 'white', 10],
  [100, 'white', 20],
  [200, 'white', 30],
  [300, 'white', 40],
  [400, 'white', 70],
  [500, null, 100],
  [600, 'black', 85],
  [700, 'black', 70],
  [800, 'black', 55],
  [900, 'black', 40],
  [950, 'black', 25],
]

const WHITE: Rgba = { r: 1, g: 1, b: 1, a: 1 }
const BLACK: Rgba = { r: 0, g: 0, b: 0, a: 1 }

export function accentShades(accent: Rgba): Record<Shade, Rgba> {
  const shades = {} as Record<Shade, Rgba>
  for (const [shade, partner, share] of SHADE_MIXES) {
    shades[shade] = partner === null ? accent : mixSrgb(accent, partner === 'white' ? WHITE : BLACK, share)
  }
  return shades
}

function luminance(c: Rgba): number {
  const f = (v: number) => {
    const s = Math.min(1, Math.max(0, v))
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b)
}

/** WCAG contrast ratio of two opaque colours. */
export function contrastRatio(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

// The surfaces accent-coloured text sits on: the themes' tertiary backgrounds, the lowest
// contrast of their three (light #f3f4f6, dark #334155).
const TEXT_SURFACE: Record<'light' | 'dark', Rgba> = {
  light: { r: 243 / 255, g: 244 / 255, b: 246 / 255, a: 1 },
  dark: { r: 51 / 255, g: 65 / 255, b: 85 / 255, a: 1 },
}

/**
 * The accent as text: the accent itself where it reads at 4.5:1 on the theme's surfaces, else
 * the nearest shade that does (darker ones in the light theme, lighter ones in the dark), else
 * black or white. Any system accent thus stays readable.
 */
export function readableAccent(accent: Rgba, theme: 'light' | 'dark'): Rgba {
  const shades = accentShades({ ...accent, a: 1 })
  const order: Shade[] = theme === 'light' ? [500, 600, 700, 800, 900, 950] : [500, 400, 300, 200, 100, 50]
  const surface = TEXT_SURFACE[theme]
  for (const shade of order) if (contrastRatio(shades[shade], surface) >= 4.5) return shades[shade]
  return theme === 'light' ? BLACK : WHITE
}

/** Text on an accent fill: white, unless the theme's dark text reads better on a light accent. */
export function textOnAccent(accent: Rgba): Rgba {
  const dark: Rgba = { r: 17 / 255, g: 24 / 255, b: 39 / 255, a: 1 }
  const opaque = { ...accent, a: 1 }
  return contrastRatio(WHITE, opaque) >= 4.5 || contrastRatio(WHITE, opaque) >= contrastRatio(dark, opaque) ? WHITE : dark
}

/** color-mix(in oklch, accent 50%, white|black 80%): the account header's tone per theme. */
export function authHeaderBackground(accent: Rgba, dark: boolean): Rgba {
  return mixOklch(accent, dark ? BLACK : WHITE, 50, 80)
}

/**
 * The custom properties that the accent mapping sets: the accent under its three names, the
 * shades, and an "r g b" companion of each for transparency mixes (rgb(var(--x-rgb) / a)).
 */
export function accentProperties(accent: Rgba): Record<string, string> {
  const opaque = { ...accent, a: 1 }
  const props: Record<string, string> = {}
  const hex = toHex(opaque)
  const triplet = toRgbTriplet(opaque)
  props['--quorvel-accent'] = hex
  props['--quorvel-accent-rgb'] = triplet
  props['--kesno-quorvel-accent'] = hex
  const shades = accentShades(opaque)
  for (const [shade] of SHADE_MIXES) {
    props[`--kesno-quorvel-${shade}`] = toHex(shades[shade])
    props[`--kesno-quorvel-${shade}-rgb`] = toRgbTriplet(shades[shade])
  }
  return props
}

function declarations(props: Record<string, string>): string {
  return Object.entries(props)
    .map(([name, value]) => `  ${name}: ${value};`)
    .join('\n')
}

/**
 * The mapping as stylesheet text. `:root:root` outranks the kit's `:root` and `[data-theme=dark]`
 * rules whatever their order; an inline value on the html element still outranks the mapping.
 */
export function accentMappingCss(accent: Rgba): string {
  const opaque = { ...accent, a: 1 }
  return [
    `:root:root {\n${declarations(accentProperties(opaque))}\n` +
      `  --kesno-auth-header-background: ${toHex(authHeaderBackground(opaque, false))};\n` +
      `  --kesno-quorvel-text: ${toHex(readableAccent(opaque, 'light'))};\n` +
      `  --kesno-quorvel-on-accent: ${toHex(textOnAccent(opaque))};\n}`,
    `:root:root[data-theme='dark'] {\n` +
      `  --kesno-auth-header-background: ${toHex(authHeaderBackground(opaque, true))};\n` +
      `  --kesno-quorvel-text: ${toHex(readableAccent(opaque, 'dark'))};\n}`,
  ].join('\n')
}

const STYLE_SELECTOR = 'style[data-quorvel-accent]'

function mappingElement(doc: Document): HTMLStyleElement {
  let element = doc.querySelector<HTMLStyleElement>(STYLE_SELECTOR)
  if (!element) {
    element = doc.createElement('style')
    element.setAttribute('data-quorvel-accent', '')
    doc.head.appendChild(element)
  }
  return element
}

/**
 * Writes the accent mapping for `color` (the text that get_system_accent_color answers, or any
 * colour parseColor accepts). With no colour, or one that cannot be parsed, the mapping is
 * emptied so the kit's own shades apply, as they do while `--accent-color` is unset.
 * Returns whether a mapping was written.
 */
export function applyAccentPalette(color: string | null | undefined, doc: Document = document): boolean {
  const parsed = parseColor(color)
  const element = mappingElement(doc)
  element.textContent = parsed ? accentMappingCss(parsed) : ''
  return parsed !== null
}

/**
 * Follows the html element's inline `--accent-color`: applies the mapping now and after every
 * change of the element's style attribute. Returns a function that stops following.
 */
export function watchAccentColor(doc: Document = document): () => void {
  const root = doc.documentElement
  let last: string | null = null
  const sync = () => {
    const value = root.style.getPropertyValue('--accent-color').trim() || null
    if (value === last) return
    last = value
    applyAccentPalette(value, doc)
  }
  sync()
  const observer = new MutationObserver(sync)
  observer.observe(root, { attributes: true, attributeFilter: ['style'] })
  return () => observer.disconnect()
}
