// A provider's sign-in address comes from the network, and the page holds the native command
// bridge: only https is followed, and http only to a loopback host.
const LOOPBACK = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i

export function isFollowableAuthUrl(address: unknown): boolean {
  if (typeof address !== 'string' || address.trim() === '') return false
  let url: URL
  try {
    url = new URL(address) // no base: a relative address would land on this page's own origin
  } catch {
    return false
  }
  if (url.protocol === 'https:') return true
  return url.protocol === 'http:' && LOOPBACK.test(url.hostname)
}

/** Why `address` is not followed, or null when it is. */
export function authUrlRefusal(address: unknown): string | null {
  if (isFollowableAuthUrl(address)) return null
  if (typeof address !== 'string' || address.trim() === '') return 'it has no sign-in address'
  let url: URL
  try {
    url = new URL(address)
  } catch {
    return 'its sign-in address is not a valid address'
  }
  if (url.protocol === 'http:') return 'its sign-in address uses plain http to another computer; only https is followed'
  return `its sign-in address uses "${url.protocol}", not https`
}
