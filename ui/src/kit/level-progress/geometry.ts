// The level ring's arcs in its 400 × 400 unit square. Angles are degrees clockwise from the top;
// each arc is drawn from its end angle back to its start angle.

export interface RingOptions {
  value: number
  max: number
  levelLabel: string
  thickness: number
  labelThickness: number
  gapAngle: number
}

export interface Arc {
  start: number
  end: number
  path: string
  from: { x: number; y: number }
  to: { x: number; y: number }
}

export interface RingGeometry {
  radius: number
  labelRadius: number
  textRadius: number
  labelSpan: number
  label: Arc
  progress: Arc | null
  track: Arc | null
  textPath: string
}

const CENTRE = 200

export const VALUE_ANIMATION_MS = 600
export const OVERLAY_MS = 1200
export const MILESTONE_OVERLAY_MS = 2000

export function pointAt(radius: number, angle: number): { x: number; y: number } {
  const rad = (angle * Math.PI) / 180
  return { x: CENTRE + radius * Math.sin(rad), y: CENTRE - radius * Math.cos(rad) }
}

const fmt = (n: number) => Number(n.toFixed(3))

export function arc(radius: number, start: number, end: number): Arc {
  const from = pointAt(radius, start)
  const to = pointAt(radius, end)
  const large = end - start > 180 ? 1 : 0
  const path = `M ${fmt(to.x)} ${fmt(to.y)} A ${fmt(radius)} ${fmt(radius)} 0 ${large} 0 ${fmt(from.x)} ${fmt(from.y)}`
  return { start, end, path, from, to }
}

export function ringGeometry(o: RingOptions): RingGeometry {
  const radius = (400 - o.thickness) / 2 - 18
  const labelRadius = (400 - o.labelThickness) / 1.9 - 18
  const textRadius = labelRadius + 10
  const labelSpan = 8 * o.levelLabel.length + 12
  const p = o.max > 0 ? Math.min(1, Math.max(0, o.value / o.max)) : 0
  const first = labelSpan / 2 + o.gapAngle
  const last = 360 - labelSpan / 2 - o.gapAngle
  const sweep = 360 - labelSpan - 3 * o.gapAngle
  const progressEnd = p >= 1 ? last : first + p * sweep
  const progress = o.value > 0 ? arc(radius, first, progressEnd) : null
  const trackStart = p === 0 ? first : progressEnd + o.gapAngle
  const track = o.value >= 0 && o.value < o.max ? arc(radius, trackStart, last) : null
  const left = pointAt(textRadius, -90)
  const right = pointAt(textRadius, 90)
  return {
    radius,
    labelRadius,
    textRadius,
    labelSpan,
    label: arc(labelRadius, -labelSpan / 2, labelSpan / 2),
    progress,
    track,
    textPath: `M ${fmt(left.x)} ${fmt(left.y)} A ${fmt(textRadius)} ${fmt(textRadius)} 0 0 1 ${fmt(right.x)} ${fmt(right.y)}`,
  }
}
