// The window's one dialog stack: the dialogs open right now, in opening order. Escape belongs to
// the dialog on top and never reaches the page while any dialog is open.

export interface ModalStackEntry {
  id: symbol
  close: () => void
  closeOnEscape: boolean
}

const entries: ModalStackEntry[] = []
let listening = false
let unloadHooked = false

function onKeydown(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || entries.length === 0) return
  event.stopPropagation()
  event.preventDefault()
  const top = entries[entries.length - 1]
  if (top.closeOnEscape) top.close()
}

function startListening(): void {
  if (listening || typeof document === 'undefined') return
  document.addEventListener('keydown', onKeydown, true)
  listening = true
  if (!unloadHooked && typeof window !== 'undefined') {
    window.addEventListener('beforeunload', () => reset())
    unloadHooked = true
  }
}

function stopListening(): void {
  if (!listening) return
  document.removeEventListener('keydown', onKeydown, true)
  listening = false
}

export function registerModal(entry: ModalStackEntry): void {
  entries.push(entry)
  if (entries.length === 1) startListening()
}

export function unregisterModal(id: symbol): void {
  const index = entries.findIndex((entry) => entry.id === id)
  if (index >= 0) entries.splice(index, 1)
  if (entries.length === 0) stopListening()
}

export function isRegistered(id: symbol): boolean {
  return entries.some((entry) => entry.id === id)
}

export function modalStackSize(): number {
  return entries.length
}

/** Forgets every entry and stops listening (the document is going away). */
export function reset(): void {
  entries.length = 0
  stopListening()
}
