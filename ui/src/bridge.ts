// The one module that touches the shell's page bridge. Everything else imports from here, so a
// test can put a mock object in the bridge's place before the application starts.

export type Unlisten = () => void

export interface BridgeEvent<T = unknown> {
  event: string
  payload: T
}

export interface PageBridge {
  invoke(key: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>
  convertFileSrc(path: string, protocol?: string): string
  readonly label: string
  // A spare window's page, waiting to be told its label and address.
  readonly prepared?: boolean
}

declare global {
  interface Window {
    __BELVARRO__?: PageBridge
  }
}

function bridge(): PageBridge {
  const found = typeof window !== 'undefined' ? window.__BELVARRO__ : undefined
  if (!found) throw new Error('The page bridge is not available')
  return found
}

// Rejections carry the native side's error text; anything else thrown on the way is turned into
// text too, so callers can show or log one kind of value.
export async function invoke<T = unknown>(key: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await bridge().invoke(key, args ?? {})) as T
  } catch (error) {
    throw typeof error === 'string' ? error : error instanceof Error ? error.message : String(error)
  }
}

export async function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<Unlisten> {
  return bridge().listen(event, handler as (event: BridgeEvent) => void)
}

export function convertFileSrc(path: string, protocol = 'asset'): string {
  return bridge().convertFileSrc(path, protocol)
}

export function currentLabel(): string {
  return bridge().label
}

// The shell keeps spare windows loaded ahead of need; their page runs `present` once the shell has
// handed it a label and an address (at once for any other page). Answers a function that stops
// waiting.
export function whenAdopted(present: () => void): () => void {
  if (bridge().prepared !== true) {
    present()
    return () => {}
  }
  const onAdopted = () => present()
  window.addEventListener('belvarro-adopted', onAdopted, { once: true })
  return () => window.removeEventListener('belvarro-adopted', onAdopted)
}

// Shell command keys the pages use (each window may call only those its permission list grants).
export const shell = {
  minimize: 'plugin:window|minimize',
  toggleMaximize: 'plugin:window|toggle_maximize',
  close: 'plugin:window|close',
  outerPosition: 'plugin:window|outer_position',
  innerSize: 'plugin:window|inner_size',
  dialogOpen: 'plugin:dialog|open',
  restart: 'plugin:process|restart',
  appVersion: 'plugin:app|version',
} as const

// The current window's own move and resize notifications, emitted by the shell to that window only.
export const windowEvents = {
  moved: 'window-moved',
  resized: 'window-resized',
} as const

// Window commands act on the calling window; the label tells the shell which one is meant.
export function windowCommand<T = unknown>(key: string): Promise<T> {
  return invoke<T>(key, { label: currentLabel() })
}
