// Colour arithmetic for the kit's palette.
//
// The program's web views (Chromium 102) have neither color-mix() nor relative colour syntax, so
// every mix the stylesheets would express that way is computed here, with the arithmetic that
// CSS Color 4/5 define for color-mix(), and written out as plain custom properties.

/** A colour with sRGB channels and alpha, all in 0..1 (channels may leave 0..1 after a mix in oklch). */
export interface Rgba {
  r: number
  g: number
  b: number
  a: number
}

/** OKLCh coordinates; `h` is null where the hue is powerless (achromatic colours). */
export interface Oklch {
  l: number
  c: number
  h: number | null
  alpha: number
}

const NAMED: Record<string, string> = {
  white: '#ffffff',
  black: '#000000',
  transparent: '#00000000',
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value))
}

function parseChannel(text: string, scale: number): number {
  const t = text.trim()
  if (t.endsWith('%')) return clamp(Number.parseFloat(t) / 100, 0, 1)
  return clamp(Number.parseFloat(t) / scale, 0, 1)
}

/**
 * Parses "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", "rgb()/rgba()" (comma or space syntax),
 * "color(srgb r g b [/ a])" and the names white, black and transparent.
 * Returns null for anything else, so a caller can fall back instead of writing a broken value.
 */
export function parseColor(input: string | null | undefined): Rgba | null {
  if (typeof input !== 'string') return null
  let text = input.trim().toLowerCase()
  if (text in NAMED) text = NAMED[text]
  const hex = /^#([0-9a-f]{3,8})$/.exec(text)
  if (hex) {
    let digits = hex[1]
    if (digits.length === 3 || digits.length === 4) {
      digits = digits
        .split('')
        .map((d) => d + d)
        .join('')
    }
    if (digits.length !== 6 && digits.length !== 8) return null
    const byte = (i: number) => Number.parseInt(digits.slice(i, i + 2), 16) / 255
    return { r: byte(0), g: byte(2), b: byte(4), a: digits.length === 8 ? byte(6) : 1 }
  }
  const fn = /^(rgba?|color)\((.*)\)$/.exec(text)
  if (!fn) return null
  let body = fn[2].trim()
  if (fn[1] === 'color') {
    if (!body.startsWith('srgb ')) return null
    body = body.slice(5)
  }
  let alphaText: string | undefined
  let parts: string[]
  if (body.includes(',')) {
    parts = body.split(',').map((p) => p.trim())
    if (parts.length === 4) alphaText = parts.pop()
  } else {
    const [channels, alpha] = body.split('/')
    parts = channels.trim().split(/\s+/)
    alphaText = alpha
  }
  if (parts.length !== 3 || parts.some((p) => !/^-?[\d.]+(e-?\d+)?%?$/.test(p))) return null
  const scale = fn[1] === 'color' ? 1 : 255
  const [r, g, b] = parts.map((p) => parseChannel(p, scale))
  let a = 1
  if (alphaText !== undefined) {
    if (!/^\s*-?[\d.]+%?\s*$/.test(alphaText)) return null
    a = parseChannel(alphaText, 1)
  }
  if ([r, g, b, a].some((v) => Number.isNaN(v))) return null
  return { r, g, b, a }
}

function toByte(channel: number): number {
  return Math.round(clamp(channel, 0, 1) * 255)
}

/** "#rrggbb", or "#rrggbbaa" when the colour is not opaque; channels outside sRGB are clipped. */
export function toHex(color: Rgba): string {
  const hex = (n: number) => n.toString(16).padStart(2, '0')
  const rgb = hex(toByte(color.r)) + hex(toByte(color.g)) + hex(toByte(color.b))
  const alpha = toByte(color.a)
  return '#' + rgb + (alpha === 255 ? '' : hex(alpha))
}

/** "r g b" with 0..255 channels, for rgb(var(--x-rgb) / alpha). */
export function toRgbTriplet(color: Rgba): string {
  return `${toByte(color.r)} ${toByte(color.g)} ${toByte(color.b)}`
}

/**
 * The two percentages of color-mix() after its normalisation: both scaled to a sum of 100 %, and
 * the alpha multiplier that a sum below 100 % leaves. `p2` absent means 100 % − p1.
 */
function normalise(p1: number, p2: number | undefined): { w1: number; w2: number; alphaScale: number } {
  const second = p2 === undefined ? 100 - p1 : p2
  const sum = p1 + second
  if (sum <= 0) throw new RangeError('color-mix percentages must not sum to zero')
  return { w1: p1 / sum, w2: second / sum, alphaScale: sum < 100 ? sum / 100 : 1 }
}

/** color-mix(in srgb, a p1%, b [p2%]): premultiplied interpolation of the gamma-encoded channels. */
export function mixSrgb(a: Rgba, b: Rgba, p1: number, p2?: number): Rgba {
  const { w1, w2, alphaScale } = normalise(p1, p2)
  const alpha = a.a * w1 + b.a * w2
  const channel = (x: number, y: number) => (alpha === 0 ? 0 : (x * a.a * w1 + y * b.a * w2) / alpha)
  return { r: channel(a.r, b.r), g: channel(a.g, b.g), b: channel(a.b, b.b), a: alpha * alphaScale }
}

function toLinear(c: number): number {
  const abs = Math.abs(c)
  return abs <= 0.04045 ? c / 12.92 : Math.sign(c) * ((abs + 0.055) / 1.055) ** 2.4
}

function fromLinear(c: number): number {
  const abs = Math.abs(c)
  return abs <= 0.0031308 ? c * 12.92 : Math.sign(c) * (1.055 * abs ** (1 / 2.4) - 0.055)
}

// Below this chroma a colour counts as achromatic and its hue as powerless (the OKLCh threshold
// that engines use when converting for interpolation).
const ACHROMATIC_CHROMA = 4e-6

export function rgbToOklch(color: Rgba): Oklch {
  const r = toLinear(color.r)
  const g = toLinear(color.g)
  const b = toLinear(color.b)
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b)
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b)
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b)
  const L = 0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s
  const A = 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s
  const B = 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s
  const c = Math.hypot(A, B)
  let h: number | null = (Math.atan2(B, A) * 180) / Math.PI
  if (h < 0) h += 360
  if (c < ACHROMATIC_CHROMA) h = null
  return { l: L, c, h, alpha: color.a }
}

export function oklchToRgb(color: Oklch): Rgba {
  const hue = ((color.h ?? 0) * Math.PI) / 180
  const A = color.c * Math.cos(hue)
  const B = color.c * Math.sin(hue)
  const l = (color.l + 0.3963377774 * A + 0.2158037573 * B) ** 3
  const m = (color.l - 0.1055613458 * A - 0.0638541728 * B) ** 3
  const s = (color.l - 0.0894841775 * A - 1.291485548 * B) ** 3
  const r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s
  const g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s
  const b = -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s
  return { r: fromLinear(r), g: fromLinear(g), b: fromLinear(b), a: color.alpha }
}

/**
 * color-mix(in oklch, a p1%, b [p2%]) in OKLCh coordinates: premultiplied lightness and chroma,
 * hue along the shorter arc; a powerless hue takes the other colour's hue.
 */
export function mixOklchCoords(a: Rgba, b: Rgba, p1: number, p2?: number): Oklch {
  const { w1, w2, alphaScale } = normalise(p1, p2)
  const x = rgbToOklch(a)
  const y = rgbToOklch(b)
  const alpha = x.alpha * w1 + y.alpha * w2
  const premix = (u: number, v: number) => (alpha === 0 ? 0 : (u * x.alpha * w1 + v * y.alpha * w2) / alpha)
  let h: number | null
  if (x.h === null && y.h === null) h = null
  else if (x.h === null) h = y.h
  else if (y.h === null) h = x.h
  else {
    let h1 = x.h
    let h2 = y.h
    if (h2 - h1 > 180) h1 += 360
    else if (h2 - h1 < -180) h2 += 360
    h = (h1 * w1 + h2 * w2) % 360
  }
  return { l: premix(x.l, y.l), c: premix(x.c, y.c), h, alpha: alpha * alphaScale }
}

export function mixOklch(a: Rgba, b: Rgba, p1: number, p2?: number): Rgba {
  return oklchToRgb(mixOklchCoords(a, b, p1, p2))
}

/** hsl(from c h s calc(l + points)): lightness moved by percentage points and held within 0..100. */
export function adjustHslLightness(color: Rgba, points: number): Rgba {
  const { r, g, b } = color
  const max = Math.max(r, g, b)
  const min = Math.min(r, g, b)
  const l = (max + min) / 2
  const d = max - min
  let h = 0
  let s = 0
  if (d !== 0) {
    s = l === 0 || l === 1 ? 0 : (max - l) / Math.min(l, 1 - l)
    if (max === r) h = ((g - b) / d + (g < b ? 6 : 0)) * 60
    else if (max === g) h = ((b - r) / d + 2) * 60
    else h = ((r - g) / d + 4) * 60
  }
  const L = clamp(l + points / 100, 0, 1)
  const k = (n: number) => (n + h / 30) % 12
  const a = s * Math.min(L, 1 - L)
  const f = (n: number) => L - a * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1))
  return { r: f(0), g: f(8), b: f(4), a: color.a }
}
