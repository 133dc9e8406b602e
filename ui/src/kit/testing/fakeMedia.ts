// A matchMedia whose answers the test controls, with change events like the real one.
export interface FakeMedia {
  set(query: string, matches: boolean): void
  restore(): void
}

export function installFakeMedia(initial: Record<string, boolean> = {}): FakeMedia {
  const previous = window.matchMedia
  const state = new Map<string, boolean>(Object.entries(initial))
  const listeners = new Map<string, Set<(event: MediaQueryListEvent) => void>>()

  window.matchMedia = (query: string) => {
    const set = listeners.get(query) ?? new Set()
    listeners.set(query, set)
    return {
      get matches() {
        return state.get(query) ?? false
      },
      media: query,
      onchange: null,
      addEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => set.add(fn),
      removeEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => set.delete(fn),
      addListener: (fn: (event: MediaQueryListEvent) => void) => set.add(fn),
      removeListener: (fn: (event: MediaQueryListEvent) => void) => set.delete(fn),
      dispatchEvent: () => false,
    } as unknown as MediaQueryList
  }

  return {
    set(query, matches) {
      state.set(query, matches)
      for (const fn of listeners.get(query) ?? []) fn({ matches, media: query } as MediaQueryListEvent)
    },
    restore() {
      window.matchMedia = previous
    },
  }
}
