// Records of the account feature and the mapping of the service's user objects.
export interface UserSettings {
  levelUpSounds?: boolean
  milestoneSounds?: boolean
  [key: string]: unknown
}

export interface AccountUser {
  id?: string
  email?: string
  firstName: string
  lastName: string
  avatar?: string
  mfaEnabled: boolean
  emailVerified: boolean
  passwordUpdatedAt?: string
  settings: UserSettings
  xp: number
  level: number
  next_level_xp: number
  username?: string
  usernameLastChangedAt?: string
  createdAt?: string
  updatedAt: string
}

export interface AccountSession {
  accessToken: string
  refreshToken: string
  expiresAt: Date
  userId?: string
}

export type MfaDeviceType = 'totp' | 'email' | 'hardware' | 'passkey' | string

export interface MfaDevice {
  id: string
  device_type: MfaDeviceType
  device_name?: string
  name?: string
  is_active?: boolean
  verified?: boolean
  created_at?: string
  last_used_at?: string
  backup_codes?: string[]
  credential_id?: string
  device_info?: unknown
}

export interface OAuthProvider {
  id: string
  name?: string
  displayName?: string
  icon?: string
  iconUrl?: string
  enabled?: boolean
  auth_url?: string
}

type Raw = Record<string, unknown>

const firstNonEmpty = (...values: unknown[]) => values.find((v) => v !== undefined && v !== null && v !== '')
const firstSet = (...values: unknown[]) => values.find((v) => v !== undefined && v !== null)

export function normalizeUser(raw: unknown): AccountUser {
  const u = (raw && typeof raw === 'object' ? raw : {}) as Raw
  const text = (value: unknown) => (value === undefined || value === null ? undefined : String(value))
  const settings = u.settings && typeof u.settings === 'object' ? (u.settings as UserSettings) : {}
  return {
    id: text(u.id),
    email: text(u.email),
    firstName: String(firstNonEmpty(u.first_name, u.firstName) ?? ''),
    lastName: String(firstNonEmpty(u.last_name, u.lastName) ?? ''),
    avatar: text(firstNonEmpty(u.avatar_url, u.avatar)),
    mfaEnabled: Boolean(firstSet(u.mfa_enabled, u.mfaEnabled) ?? false),
    emailVerified: Boolean(firstSet(u.email_verified, u.emailVerified) ?? false),
    passwordUpdatedAt: text(firstNonEmpty(u.password_updated_at, u.passwordUpdatedAt)),
    settings,
    xp: typeof u.xp === 'number' ? u.xp : 0,
    level: typeof u.level === 'number' ? u.level : 1,
    next_level_xp: typeof u.next_level_xp === 'number' ? u.next_level_xp : 4,
    username: text(firstNonEmpty(u.username)),
    usernameLastChangedAt: text(firstNonEmpty(u.username_last_changed_at, u.usernameLastChangedAt)),
    createdAt: text(firstNonEmpty(u.created_at, u.createdAt)),
    updatedAt: text(firstNonEmpty(u.updated_at, u.updatedAt)) ?? new Date().toISOString(),
  }
}

/** The name shown for a person: username, full name, first name, e-mail, else "User". */
export function displayName(user: Partial<AccountUser> | null | undefined): string {
  if (!user) return 'User'
  if (user.username) return user.username
  if (user.firstName && user.lastName) return `${user.firstName} ${user.lastName}`
  if (user.firstName) return user.firstName
  if (user.email) return user.email
  return 'User'
}

const METHOD_NAMES: Record<string, string> = {
  hardware: 'Security Key',
  totp: 'Authenticator App',
  email: 'Email Verification',
}

/** A second-factor method offered at sign-in, as a device. */
export function methodToDevice(raw: unknown): MfaDevice {
  const m = (raw && typeof raw === 'object' ? raw : {}) as Raw
  const type = String(m.device_type ?? '')
  const fallback = METHOD_NAMES[type] ?? `${type.charAt(0).toUpperCase()}${type.slice(1)} Authentication`
  return {
    id: String(m.device_id ?? ''),
    device_type: type,
    device_name: (m.device_name as string) || fallback,
    last_used_at: m.last_used_at as string | undefined,
    credential_id: m.credential_id as string | undefined,
    device_info: m.device_info,
    is_active: true,
    created_at: new Date().toISOString(),
  }
}
