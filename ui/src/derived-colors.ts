// Colours of the application stylesheet that are a relative change of a themed colour. The
// program's engine has no relative colour syntax, so they are worked out here from the computed
// values and written on the html element; they follow theme and colour-scheme changes.
import { adjustHslLightness, parseColor, toHex } from './kit'

function update(root: HTMLElement) {
  const card = parseColor(getComputedStyle(root).getPropertyValue('--card-background'))
  if (card) root.style.setProperty('--card-background-hover', toHex(adjustHslLightness(card, 4)))
  else root.style.removeProperty('--card-background-hover')
}

export function watchDerivedColors(doc: Document = document): () => void {
  const root = doc.documentElement
  const run = () => update(root)
  run()
  const observer = new MutationObserver(run)
  observer.observe(root, { attributes: true, attributeFilter: ['data-theme', 'class'] })
  const media = doc.defaultView?.matchMedia?.('(prefers-color-scheme: dark)')
  media?.addEventListener?.('change', run)
  // The stylesheet may still be loading when the bundle starts.
  doc.defaultView?.addEventListener('load', run, { once: true })
  return () => {
    observer.disconnect()
    media?.removeEventListener?.('change', run)
    doc.defaultView?.removeEventListener('load', run)
  }
}
