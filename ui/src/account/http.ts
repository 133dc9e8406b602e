// Request helpers shared by the account clients. A network failure keeps the web view's own
// text; nothing here writes a request body or a header to the console.
export interface Answer {
  ok: boolean
  status: number
  statusText: string
  text: string
  json: Record<string, unknown> | null
}

export async function send(url: string, init: RequestInit): Promise<Answer> {
  const response = await fetch(url, init)
  const text = await response.text().catch(() => '')
  let json: Record<string, unknown> | null = null
  if (text) {
    try {
      const parsed = JSON.parse(text)
      json = parsed && typeof parsed === 'object' ? parsed : null
    } catch {
      json = null
    }
  }
  return { ok: response.ok, status: response.status, statusText: response.statusText, text, json }
}

export function jsonInit(method: string, body?: unknown, headers: Record<string, string> = {}): RequestInit {
  const init: RequestInit = { method, headers: { 'Content-Type': 'application/json', ...headers } }
  if (body !== undefined) init.body = JSON.stringify(body)
  return init
}

export const statusLine = (answer: Answer) => `${answer.status} ${answer.statusText}`

export const UNREADABLE_ANSWER = "the service's answer could not be read"

/** The answer's JSON object; an answer that is not one fails with `prefix` and a plain reason. */
export function answerObject(answer: Answer, prefix: string): Record<string, unknown> {
  if (!answer.json || Array.isArray(answer.json)) throw new Error(`${prefix}${UNREADABLE_ANSWER}`)
  return answer.json
}

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== ''

/** The answer's `message`, else its `error` text, else the raw answer text, else `fallback`. */
export function serviceMessage(answer: Answer, fallback: string): string {
  const json = answer.json
  if (json && nonEmpty(json.message)) return json.message
  if (json && nonEmpty(json.error)) return json.error
  if (!json && nonEmpty(answer.text)) return answer.text
  return fallback
}

/** The `message` of the answer's `error` object, if it has one. */
export function errorObjectMessage(answer: Answer): string | undefined {
  const error = answer.json?.error
  if (error && typeof error === 'object' && nonEmpty((error as Record<string, unknown>).message)) {
    return (error as Record<string, string>).message
  }
  return undefined
}

export function errorText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message
  if (nonEmpty(error)) return error
  return fallback
}
