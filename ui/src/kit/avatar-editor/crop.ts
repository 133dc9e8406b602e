// The avatar editor's crop arithmetic: an image of w × h drawn at (x, y) with a zoom, under a
// circle of radius r in the centre of a size × size canvas.

export interface Placement {
  x: number
  y: number
  zoom: number
}

export const cropRadius = (size: number) => size / 2.5

/** The smallest zoom at which the image covers the circle's square. */
export const minZoom = (w: number, h: number, r: number) => Math.max((2 * r) / w, (2 * r) / h)

export const maxZoom = (w: number, h: number, r: number) => Math.max(1, minZoom(w, h, r))

/** Keeps the image over the whole of the circle's square. */
export function clampPlacement(p: Placement, w: number, h: number, size: number): Placement {
  const c = size / 2
  const r = cropRadius(size)
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))
  return {
    zoom: p.zoom,
    x: clamp(p.x, c + r - w * p.zoom, c - r),
    y: clamp(p.y, c + r - h * p.zoom, c - r),
  }
}

export function centred(w: number, h: number, size: number, zoom: number): Placement {
  return { zoom, x: (size - w * zoom) / 2, y: (size - h * zoom) / 2 }
}

/** The starting placement of a new image: minimum zoom, centred. */
export function initialPlacement(w: number, h: number, size: number): Placement {
  return centred(w, h, size, minZoom(w, h, cropRadius(size)))
}

/** A new zoom (kept within the limits) that keeps the image point under the canvas centre fixed. */
export function zoomTo(p: Placement, zoom: number, w: number, h: number, size: number): Placement {
  const r = cropRadius(size)
  const z = Math.min(maxZoom(w, h, r), Math.max(minZoom(w, h, r), zoom))
  const c = size / 2
  const u = (c - p.x) / p.zoom
  const v = (c - p.y) / p.zoom
  return clampPlacement({ zoom: z, x: c - u * z, y: c - v * z }, w, h, size)
}

/** The circle's square in image pixels: what the saved avatar shows. */
export function sourceSquare(p: Placement, size: number): { sx: number; sy: number; side: number } {
  const c = size / 2
  const r = cropRadius(size)
  return { sx: (c - r - p.x) / p.zoom, sy: (c - r - p.y) / p.zoom, side: (2 * r) / p.zoom }
}
