// One per page: concurrent readers of a key share one promise, which is forgotten one lifetime
// after it settles, successful or not.
export const DEFAULT_TTL = 300_000

interface Entry {
  promise: Promise<unknown>
  started: number
  ttl: number
}

export class RequestCache {
  private entries = new Map<string, Entry>()

  fetch<T>(key: string, producer: () => Promise<T>, ttl: number = DEFAULT_TTL): Promise<T> {
    const now = Date.now()
    const held = this.entries.get(key)
    if (held && now - held.started < held.ttl) return held.promise as Promise<T>
    this.cleanExpired()
    const promise = producer()
    const entry: Entry = { promise, started: now, ttl }
    this.entries.set(key, entry)
    const forget = () => {
      setTimeout(() => {
        if (this.entries.get(key) === entry) this.entries.delete(key)
      }, ttl)
    }
    promise.then(forget, forget)
    return promise
  }

  cleanExpired(): void {
    const now = Date.now()
    for (const [key, entry] of this.entries) if (now - entry.started >= entry.ttl) this.entries.delete(key)
  }

  invalidate(key: string): void {
    this.entries.delete(key)
  }

  clear(): void {
    this.entries.clear()
  }

  get size(): number {
    return this.entries.size
  }
}
