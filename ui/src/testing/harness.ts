// Shared set-up for the component tests: a fresh mock bridge per test and a console recorder.
import { vi } from 'vitest'
import { installMockBridge, type MockBridgeControl, type MockBridgeOptions } from './mock-bridge.js'

export function useBridge(options?: MockBridgeOptions): MockBridgeControl {
  return installMockBridge(window, options)
}

export interface ConsoleRecord {
  level: string
  text: string
}

// Records everything written to the console as text (objects serialised), keeping the output quiet.
export function recordConsole(): ConsoleRecord[] {
  const records: ConsoleRecord[] = []
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      const text = args
        .map((a) => {
          if (typeof a === 'string') return a
          try {
            return JSON.stringify(a)
          } catch {
            return String(a)
          }
        })
        .join(' ')
      records.push({ level, text })
    })
  }
  return records
}

export function setLocation(path: string) {
  window.history.replaceState({}, '', path)
}
