export interface MockReply {
  value?: unknown
  error?: unknown
  delay?: number
  hang?: boolean
  call?: (args: Record<string, unknown>) => unknown
}

export interface MockCall {
  key: string
  args: Record<string, any>
  at: number
}

export interface MockBridgeControl {
  calls: MockCall[]
  reply(key: string, ...replies: MockReply[]): void
  keys(): string[]
  callsOf(key: string): MockCall[]
  emit(event: string, payload: unknown): number
  listenerCount(event: string): number
  clear(): void
  adopt(label: string, url: string): void
}

export interface MockBridgeOptions {
  label?: string
  prepared?: boolean
  replies?: Record<string, MockReply | MockReply[]>
}

export function installMockBridge(target: object, options?: MockBridgeOptions): MockBridgeControl
