// Where the account menu goes: below the card, right edges aligned, 8 px away; above it when it
// does not fit below but fits above; then pushed back inside the window with 8 px margins.
export const MENU_GAP = 8
export const MENU_MARGIN = 8

export interface Box {
  top: number
  bottom: number
  left: number
  right: number
}

export function placeMenu(
  card: Box,
  panel: { width: number; height: number },
  window: { width: number; height: number },
): { top: number; left: number; above: boolean } {
  let top = card.bottom + MENU_GAP
  let above = false
  const fitsBelow = top + panel.height <= window.height - MENU_MARGIN
  const aboveTop = card.top - MENU_GAP - panel.height
  if (!fitsBelow && aboveTop >= MENU_MARGIN) {
    top = aboveTop
    above = true
  }
  let left = card.right - panel.width
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi))
  left = clamp(left, MENU_MARGIN, window.width - MENU_MARGIN - panel.width)
  top = clamp(top, MENU_MARGIN, window.height - MENU_MARGIN - panel.height)
  return { top, left, above }
}
