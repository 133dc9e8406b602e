// The profile's password change. The account service's endpoint table has no password route of
// its own, so the path is a configurable endpoint key with a default; success is reported only
// when the service has accepted the change.
import { jsonInit, send, statusLine } from './http'

export const CHANGE_PASSWORD_ENDPOINT = 'changePassword'
export const CHANGE_PASSWORD_DEFAULT_PATH = '/api/v1/user/change-password'

export async function changePassword(url: string, token: string | undefined, current: string, next: string): Promise<void> {
  const headers: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {}
  const answer = await send(url, jsonInit('POST', { current_password: current, new_password: next }, headers))
  if (answer.ok) return
  const message = answer.json?.message
  throw new Error(typeof message === 'string' && message ? message : `Password change failed: ${statusLine(answer)}`)
}
