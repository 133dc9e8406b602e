export {
  parseColor,
  toHex,
  toRgbTriplet,
  mixSrgb,
  mixOklch,
  mixOklchCoords,
  rgbToOklch,
  oklchToRgb,
  adjustHslLightness,
} from './palette'
export type { Rgba, Oklch } from './palette'
export {
  DEFAULT_ACCENT,
  SHADE_MIXES,
  accentShades,
  accentProperties,
  accentMappingCss,
  authHeaderBackground,
  applyAccentPalette,
  watchAccentColor,
} from './accent'
export type { Shade } from './accent'
