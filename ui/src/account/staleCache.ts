// The client keeps the profile and the session list in its request cache for minutes. After a
// change made on the service (an ended session, a new avatar, a new second factor) the next read
// must reach the service, so the dialogs drop the entry first. The keys are the client's own.
import { requestCache } from './useAccountAuth'

const tokenPart = (token: string | undefined, none: string) => (token ? token.slice(0, 20) : none)

export function forgetCachedProfile(token: string | undefined): void {
  requestCache.invalidate(`profile:${tokenPart(token, '')}`)
}

export function forgetCachedSessions(token: string | undefined): void {
  requestCache.invalidate(`sessions:${tokenPart(token, 'no-token')}`)
}
