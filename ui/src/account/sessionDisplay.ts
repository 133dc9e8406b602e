// How the sessions dialog describes one session of the account service.

export interface AccountSessionEntry {
  id: string
  device_name?: string | null
  user_agent?: string | null
  city?: string | null
  region?: string | null
  country?: string | null
  ip_address?: string | null
  is_current?: boolean
  last_activity_at?: string | null
  created_at?: string | null
}

// A title for a session without a device name, from its user agent. Order matters: an Android
// agent also names Linux, and an iPad's names Mac OS.
const AGENT_TITLES: Array<[RegExp, string]> = [
  [/Mobile|Android|iPhone/, 'Mobile Device'],
  [/iPad/, 'iPad'],
  [/Mac/, 'Mac'],
  [/Windows/, 'Windows PC'],
  [/Linux/, 'Linux'],
]

export function sessionTitle(session: AccountSessionEntry): string {
  if (session.device_name) return session.device_name
  const agent = session.user_agent ?? ''
  for (const [pattern, title] of AGENT_TITLES) if (pattern.test(agent)) return title
  return 'Unknown Device'
}

export function sessionLocation(session: AccountSessionEntry): string {
  const parts = [session.city, session.region, session.country].filter((p): p is string => Boolean(p))
  if (parts.length > 0) return parts.join(', ')
  return session.ip_address || 'Unknown Location'
}

export function sessionStarted(session: AccountSessionEntry): string {
  if (!session.created_at) return 'Unknown'
  const date = new Date(session.created_at)
  if (Number.isNaN(date.getTime())) return 'Unknown'
  return date.toLocaleDateString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  })
}

export interface SessionStatistics {
  total: number
  activeDevices: number
  locations: number
}

export function sessionStatistics(sessions: AccountSessionEntry[]): SessionStatistics {
  const withLocation = sessions.filter((s) => s.city || s.region || s.country || s.ip_address)
  return {
    total: sessions.length,
    activeDevices: sessions.filter((s) => s.is_current || s.last_activity_at).length,
    locations: new Set(withLocation.map(sessionLocation)).size,
  }
}
