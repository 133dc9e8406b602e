// Routes of the test account service for the profile and second-factor dialogs: profile
// changes, username, e-mail, avatar, sessions and second-factor devices. They extend the
// service's route table; each user's extra state lives on the user record.
import { randomBytes } from 'node:crypto'

const json = (status, body) => ({ status, body })
const id = (prefix) => `${prefix}-${randomBytes(6).toString('hex')}`

function bearerUser(ctx) {
  const token = (ctx.headers.authorization || '').replace(/^Bearer /, '')
  const session = ctx.state.sessions.get(token)
  return session ? ctx.state.users.get(session.email) : null
}

function publicUser(user) {
  const { password, mfa, unverified, devices, sessionList, pendingDevices, ...rest } = user
  return { ...rest, mfa_enabled: (user.devices || []).some((d) => d.is_active && d.verified !== false) }
}

const withUser = (handler) => (ctx) => {
  const user = bearerUser(ctx)
  return user ? handler(ctx, user) : json(401, { message: 'Unauthorized' })
}

/** The TOTP enrolment address the service hands out for a device. */
export function totpAddress(email, secret) {
  return `otpauth://totp/Quorvel:${encodeURIComponent(email)}?secret=${secret}&issuer=Quorvel`
}

/** Adds the profile, session and second-factor routes to a started test account service. */
export function installProfileRoutes(service) {
  const { route, state } = service
  state.avatarUploads = []
  state.passwordChanges = []
  state.hardwareRegistrations = []
  state.emailCodes = new Map() // device id -> code the e-mail would carry

  const devicesOf = (user) => (user.devices ||= [])

  route('GET', '/api/v1/user/profile', withUser((ctx, user) => json(200, publicUser(user))))
  route('POST', '/api/v1/user/profile', withUser((ctx, user) => {
    user.first_name = ctx.body?.first_name
    user.last_name = ctx.body?.last_name
    return json(200, publicUser(user))
  }))
  route('POST', '/api/v1/user/settings', withUser((ctx, user) => {
    user.settings = { ...(user.settings || {}), ...(ctx.body?.settings || {}) }
    return json(200, publicUser(user))
  }))
  route('POST', '/api/v1/user/change-email', withUser((ctx, user) => {
    if (ctx.body?.password !== user.password) return json(400, { message: 'Incorrect password' })
    if ([...state.users.values()].some((u) => u.email === ctx.body?.new_email)) {
      return json(409, { message: 'This email is already in use' })
    }
    user.email = ctx.body?.new_email
    return json(200, { message: `Verification sent to ${user.email}` })
  }))
  route('POST', '/api/v1/user/change-password', withUser((ctx, user) => {
    if (ctx.body?.current_password !== user.password) return json(400, { message: 'Current password is incorrect' })
    user.password = ctx.body?.new_password
    user.password_updated_at = new Date().toISOString()
    state.passwordChanges.push({ email: user.email })
    return json(200, {})
  }))
  route('GET', '/api/v1/user/username/cooldown', withUser((ctx, user) => {
    const end = user.username_cooldown_end
    if (end && new Date(end).getTime() > Date.now()) {
      const days = Math.ceil((new Date(end).getTime() - Date.now()) / 86_400_000)
      return json(200, { can_change: false, cooldown_end: end, days_remaining: days })
    }
    return json(200, { can_change: true, cooldown_end: null, days_remaining: 0 })
  }))
  route('POST', '/api/v1/user/username', withUser((ctx, user) => {
    const wanted = ctx.body?.username
    if ([...state.users.values()].some((u) => u !== user && u.username === wanted)) {
      return json(409, { message: 'Username taken' })
    }
    user.username = wanted
    user.username_last_changed_at = new Date().toISOString()
    return json(200, { message: `Username changed to ${wanted}` })
  }))
  route('POST', '/api/v1/user/avatar', withUser((ctx, user) => {
    const type = String(ctx.headers['content-type'] || '')
    state.avatarUploads.push({ email: user.email, contentType: type, body: ctx.body })
    if (!type.startsWith('multipart/form-data')) return json(400, { message: 'Expected a form' })
    user.avatar_url = `https://cdn.example.test/avatars/${user.id}-${state.avatarUploads.length}.jpg`
    return json(200, { avatar_url: user.avatar_url })
  }))

  route('GET', '/api/v1/sessions', withUser((ctx, user) => json(200, user.sessionList || [])))
  route('POST', '/api/v1/sessions/{session_id}/revoke', withUser((ctx, user) => {
    const before = (user.sessionList || []).length
    user.sessionList = (user.sessionList || []).filter((s) => s.id !== ctx.params.session_id)
    return user.sessionList.length < before ? json(200, {}) : json(404, { message: 'No such session' })
  }))
  route('POST', '/api/v1/sessions/revoke-all', withUser((ctx, user) => {
    user.sessionList = (user.sessionList || []).filter((s) => s.is_current)
    return json(200, {})
  }))

  route('GET', '/api/v1/mfa/devices', withUser((ctx, user) =>
    json(200, { devices: devicesOf(user).filter((d) => d.verified !== false || d.device_type === 'email'), mfa_enabled: publicUser(user).mfa_enabled }),
  ))
  route('POST', '/api/v1/mfa/totp/setup', withUser((ctx, user) => {
    const secret = randomBytes(10).toString('hex').toUpperCase().replace(/[^A-Z2-7]/g, 'A').slice(0, 16)
    const device = { id: id('totp'), device_type: 'totp', name: ctx.body?.device_name, device_name: ctx.body?.device_name, is_active: true, verified: false, created_at: new Date().toISOString(), secret, code: '123456' }
    devicesOf(user).push(device)
    return json(200, { device_id: device.id, secret, qr_code_url: totpAddress(user.email, secret), backup_codes: ['aaaa-1111', 'bbbb-2222', 'cccc-3333', 'dddd-4444'] })
  }))
  route('POST', '/api/v1/mfa/totp/verify', withUser((ctx, user) => {
    const device = devicesOf(user).find((d) => d.id === ctx.body?.device_id)
    if (!device || ctx.body?.totp_code !== device.code) return json(400, { message: 'Invalid TOTP code' })
    device.verified = true
    device.backup_codes = ['aaaa-1111', 'bbbb-2222', 'cccc-3333', 'dddd-4444']
    return json(200, {})
  }))
  route('POST', '/api/v1/mfa/email/setup', withUser((ctx, user) => {
    const device = { id: id('email'), device_type: 'email', name: ctx.body?.device_name, device_name: ctx.body?.device_name, is_active: true, verified: false, created_at: new Date().toISOString() }
    devicesOf(user).push(device)
    return json(200, { device_id: device.id })
  }))
  route('POST', '/api/v1/mfa/email/send', withUser((ctx, user) => {
    const device = devicesOf(user).find((d) => d.id === ctx.body?.device_id)
    if (!device) return json(404, { message: 'No such device' })
    state.emailCodes.set(device.id, '654321')
    state.emailCodesSent.push({ device_id: device.id, at: Date.now() })
    return json(200, {})
  }))
  route('POST', '/api/v1/mfa/email/verify', withUser((ctx, user) => {
    const device = devicesOf(user).find((d) => d.id === ctx.body?.device_id)
    if (!device) return json(404, { message: 'No such device' })
    const verified = state.emailCodes.get(device.id) === ctx.body?.code
    if (verified) device.verified = true
    return json(200, { verified })
  }))
  route('POST', '/api/v1/mfa/device/disable', withUser((ctx, user) => {
    const device = devicesOf(user).find((d) => d.id === ctx.body?.device_id)
    if (!device) return json(404, { message: 'No such device' })
    device.is_active = false
    return json(200, {})
  }))
  route('POST', '/api/v1/mfa/backup-codes/regenerate', withUser((ctx, user) => {
    const device = devicesOf(user).find((d) => d.id === ctx.body?.device_id)
    if (!device) return json(404, { message: 'No such device' })
    device.backup_codes = Array.from({ length: 8 }, () => `${randomBytes(2).toString('hex')}-${randomBytes(2).toString('hex')}`)
    return json(200, { backup_codes: device.backup_codes })
  }))
  route('POST', '/api/v1/mfa/hardware/start-registration', withUser((ctx, user) => {
    const device = { id: id('key'), device_type: ctx.body?.device_type, name: ctx.body?.device_name, device_name: ctx.body?.device_name, is_active: false, verified: false, created_at: new Date().toISOString() }
    devicesOf(user).push(device)
    const challenge = state.nextChallenge ?? {
      challenge: randomBytes(32).toString('base64'),
      rp: { name: 'Quorvel Accounts' },
      user: { id: Buffer.from(String(user.id)).toString('base64'), name: user.email, displayName: user.first_name || user.email },
    }
    state.hardwareRegistrations.push({ start: ctx.body, challenge })
    return json(200, { device_id: device.id, challenge })
  }))
  route('POST', '/api/v1/mfa/hardware/complete-registration', withUser((ctx, user) => {
    const device = devicesOf(user).find((d) => d.id === ctx.body?.device_id)
    if (!device) return json(404, { message: 'No such device' })
    const registration = state.hardwareRegistrations.at(-1)
    if (registration) registration.credential = ctx.body?.credential
    device.is_active = true
    device.verified = true
    return json(200, { backup_codes: ['key1-aaaa', 'key2-bbbb'] })
  }))
}
