import { describe, expect, it } from 'vitest'
import { clampPlacement, cropRadius, initialPlacement, maxZoom, minZoom, sourceSquare, zoomTo } from './crop'

const SIZE = 300 // the editor's default canvas; the circle's radius is 120

describe('avatar crop', () => {
  it.each([
    ['600 × 300 starts at 0.8 and cannot go below it; its maximum is 1', 600, 300, 0.8, 1],
    ['100 × 100 starts and stays at 2.4', 100, 100, 2.4, 2.4],
    ['300 × 600 starts at 0.8', 300, 600, 0.8, 1],
  ])('%s', (_, w, h, min, max) => {
    const r = cropRadius(SIZE)
    expect(minZoom(w, h, r)).toBeCloseTo(min)
    expect(maxZoom(w, h, r)).toBeCloseTo(max)
    const start = initialPlacement(w, h, SIZE)
    expect(start.zoom).toBeCloseTo(min)
    expect(start.x).toBeCloseTo((SIZE - w * min) / 2)
    expect(zoomTo(start, min - 0.1, w, h, SIZE).zoom).toBeCloseTo(min)
    expect(zoomTo(start, max + 5, w, h, SIZE).zoom).toBeCloseTo(max)
  })

  it('keeps the point under the centre fixed while zooming', () => {
    const start = { x: -100, y: 0, zoom: 0.8 } // 600 × 300 shown 480 × 240
    const zoomed = zoomTo(start, 1, 600, 300, SIZE)
    const centreBefore = (150 - start.x) / start.zoom
    expect((150 - zoomed.x) / zoomed.zoom).toBeCloseTo(centreBefore)
  })

  it('never lets the image leave the circle\'s square', () => {
    const p = clampPlacement({ x: 500, y: -500, zoom: 0.8 }, 600, 300, SIZE)
    expect(p).toEqual({ x: 30, y: 30, zoom: 0.8 })
    const q = clampPlacement({ x: -1000, y: 1000, zoom: 0.8 }, 600, 300, SIZE)
    expect(q).toEqual({ x: 270 - 480, y: 30, zoom: 0.8 })
  })

  it('saves what the circle\'s square shows', () => {
    expect(sourceSquare(initialPlacement(600, 300, SIZE), SIZE)).toEqual({ sx: 150, sy: 0, side: 300 })
  })
})
