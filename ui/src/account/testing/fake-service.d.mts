export interface ScriptedAnswer {
  status?: number
  statusText?: string
  body?: unknown
  delayMs?: number
  gate?: Promise<unknown>
  times?: number
  /** Close the connection without answering (a network failure). */
  drop?: boolean
}
export interface RecordedRequest {
  method: string
  path: string
  query: Record<string, string>
  headers: Record<string, string | string[] | undefined>
  body: any
  at: number
}
export interface FakeAccountService {
  url: string
  state: {
    users: Map<string, any>
    sessions: Map<string, { email: string; refresh: string }>
    refreshTokens: Map<string, string>
    mfaSessions: Map<string, { email: string }>
    providers: any[]
    signUps: any[]
    emailCodesSent: Array<{ device_id: string; at: number }>
    refreshFails: boolean
  }
  requests: RecordedRequest[]
  route(method: string, path: string, handler: (ctx: any) => { status: number; body?: unknown } | Promise<{ status: number; body?: unknown }>): void
  script(method: string, path: string, answer: ScriptedAnswer): void
  addUser(user: Record<string, any>): any
  calls(path: string, method?: string): RecordedRequest[]
  waitFor(path: string, count?: number, boundMs?: number): Promise<RecordedRequest[]>
  close(): Promise<void>
}
export function startFakeAccountService(options?: { origin?: string }): Promise<FakeAccountService>
export function defaultRoutes(): Array<[string, string, (ctx: any) => unknown]>
