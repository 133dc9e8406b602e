// A stand-in account service for tests only: a real HTTP server on a free loopback port that
// answers the account endpoints from scripted state, with CORS for the page's origin. Routes are
// a table; tests add or replace entries with `route()` and script failures with `script()`.
import http from 'node:http'
import { randomBytes } from 'node:crypto'

const json = (status, body) => ({ status, body })

function token(prefix) {
  return `${prefix}-${randomBytes(18).toString('hex')}`
}

function compile(path) {
  const names = []
  const pattern = path.replace(/[.*+?^${}()|[\]\\]/g, (c) => (c === '{' || c === '}' ? c : `\\${c}`))
    .replace(/\\?\{(\w+)\\?\}/g, (_, name) => {
      names.push(name)
      return '([^/]+)'
    })
  return { regex: new RegExp(`^${pattern}$`), names }
}

function publicUser(user) {
  const { password, mfa, unverified, ...rest } = user
  return rest
}

/** The service's default routes, keyed like the client's endpoint table. */
export function defaultRoutes() {
  const bearerUser = (ctx) => {
    const header = ctx.headers.authorization || ''
    const session = ctx.state.sessions.get(header.replace(/^Bearer /, ''))
    return session ? ctx.state.users.get(session.email) : null
  }
  const issue = (ctx, user) => {
    const access = token('at')
    const refresh = token('rt')
    ctx.state.sessions.set(access, { email: user.email, refresh })
    ctx.state.refreshTokens.set(refresh, user.email)
    return { access_token: access, refresh_token: refresh, user: publicUser(user) }
  }
  const withUser = (handler) => (ctx) => {
    const user = bearerUser(ctx)
    return user ? handler(ctx, user) : json(401, { message: 'Unauthorized' })
  }
  const mfaSession = (ctx) => ctx.state.mfaSessions.get(ctx.body?.mfa_session_id)

  return [
    ['POST', '/api/v1/auth/sign-in', (ctx) => {
      const user = ctx.state.users.get(ctx.body?.email)
      if (!user || user.password !== ctx.body?.password) return json(401, { message: 'Invalid credentials' })
      if (user.unverified) return json(403, { message: 'Email not verified' })
      if (user.mfa?.methods?.length) {
        const id = token('mfa')
        ctx.state.mfaSessions.set(id, { email: user.email })
        return json(200, { mfa_required: true, mfa_session_id: id, available_mfa_methods: user.mfa.methods })
      }
      return json(200, issue(ctx, user))
    }],
    ['POST', '/api/v1/auth/sign-up', (ctx) => {
      if (ctx.state.users.has(ctx.body?.email)) return json(409, { error: { message: 'Email already registered' } })
      ctx.state.signUps.push(ctx.body)
      return json(200, { message: 'Check your email for a magic link' })
    }],
    ['POST', '/api/v1/auth/refresh', (ctx) => {
      if (ctx.state.refreshFails) return json(401, { message: 'Refresh token expired' })
      const email = ctx.state.refreshTokens.get(ctx.body?.refresh_token)
      if (!email) return json(401, { message: 'Unknown refresh token' })
      ctx.state.refreshTokens.delete(ctx.body.refresh_token)
      return json(200, issue(ctx, ctx.state.users.get(email)))
    }],
    ['GET', '/api/v1/user/profile', withUser((ctx, user) => json(200, publicUser(user)))],
    ['POST', '/api/v1/user/profile', withUser((ctx, user) => {
      user.first_name = ctx.body?.first_name
      user.last_name = ctx.body?.last_name
      return json(200, publicUser(user))
    })],
    ['POST', '/api/v1/user/settings', withUser((ctx, user) => {
      user.settings = { ...(user.settings || {}), ...(ctx.body?.settings || {}) }
      return json(200, publicUser(user))
    })],
    ['GET', '/api/v1/oauth/providers', (ctx) => json(200, { providers: ctx.state.providers })],
    ['POST', '/api/v1/auth/mfa/email/send', (ctx) => {
      const session = mfaSession(ctx)
      if (!session) return json(400, { message: 'Invalid MFA session' })
      ctx.state.emailCodesSent.push({ device_id: ctx.body.device_id, at: Date.now() })
      return json(200, {})
    }],
    ['POST', '/api/v1/auth/mfa/verify', (ctx) => {
      const session = mfaSession(ctx)
      if (!session) return json(400, { message: 'Invalid MFA session' })
      const user = ctx.state.users.get(session.email)
      if (ctx.body?.code !== user.mfa.code) return json(400, { message: 'Invalid code' })
      ctx.state.mfaSessions.delete(ctx.body.mfa_session_id)
      return json(200, issue(ctx, user))
    }],
    ['POST', '/api/v1/auth/mfa/backup-code/verify', (ctx) => {
      const session = mfaSession(ctx)
      if (!session) return json(400, { message: 'Invalid MFA session' })
      const user = ctx.state.users.get(session.email)
      const codes = user.mfa.backupCodes || []
      if (!codes.includes(ctx.body?.backup_code)) return json(400, { message: 'Invalid backup code' })
      user.mfa.backupCodes = codes.filter((c) => c !== ctx.body.backup_code)
      ctx.state.mfaSessions.delete(ctx.body.mfa_session_id)
      return json(200, issue(ctx, user))
    }],
    ['GET', '/api/v1/sessions', withUser(() => json(200, []))],
  ]
}

/**
 * Starts the service. `origin` is the page origin allowed by CORS ("*"-like echo when absent).
 * Returns { url, state, requests, route, script, waitFor, close }.
 */
export async function startFakeAccountService({ origin } = {}) {
  const state = {
    users: new Map(),
    sessions: new Map(),
    refreshTokens: new Map(),
    mfaSessions: new Map(),
    providers: [],
    signUps: [],
    emailCodesSent: [],
    refreshFails: false,
  }
  const requests = []
  const table = []
  const scripted = new Map() // "METHOD path" -> list of one-shot or standing answers
  const waiters = new Set()

  function route(method, path, handler) {
    const existing = table.findIndex((r) => r.method === method && r.path === path)
    const entry = { method, path, handler, ...compile(path) }
    if (existing >= 0) table[existing] = entry
    else table.push(entry)
  }
  for (const [method, path, handler] of defaultRoutes()) route(method, path, handler)

  /** Scripts an answer for a route: { status, body, delayMs, gate, times } (times: Infinity = standing). */
  function script(method, path, answer) {
    const key = `${method} ${path}`
    const list = scripted.get(key) ?? []
    list.push({ times: 1, ...answer })
    scripted.set(key, list)
  }

  function addUser(user) {
    const full = { id: `user-${state.users.size + 1}`, ...user }
    state.users.set(full.email, full)
    return full
  }

  const allow = (req) => origin ?? req.headers.origin ?? '*'

  const server = http.createServer(async (req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': allow(req),
      'Access-Control-Allow-Headers': 'Content-Type, Authorization, x-refresh-token',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      Vary: 'Origin',
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end()
      return
    }
    const chunks = []
    for await (const chunk of req) chunks.push(chunk)
    const raw = Buffer.concat(chunks).toString('utf8')
    let body = null
    try {
      body = raw ? JSON.parse(raw) : null
    } catch {
      body = raw
    }
    const url = new URL(req.url, 'http://fake')
    const record = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body, at: Date.now() }
    requests.push(record)
    for (const waiter of waiters) waiter()

    const key = `${req.method} ${url.pathname}`
    let answer
    const queue = scripted.get(key)
    if (queue?.length) {
      answer = queue[0]
      if (--answer.times <= 0) queue.shift()
    }
    if (answer?.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs))
    if (answer?.drop) {
      // No answer at all: the client sees a network failure.
      req.socket.destroy()
      return
    }
    if (answer?.gate) await answer.gate
    if (!answer || answer.status === undefined) {
      const found = table.find((r) => r.method === req.method && r.regex.test(url.pathname))
      if (!found) {
        res.writeHead(404, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify({ message: 'Not found' }))
        return
      }
      const params = Object.fromEntries(found.names.map((n, i) => [n, decodeURIComponent(url.pathname.match(found.regex)[i + 1])]))
      answer = await found.handler({ state, body, headers: req.headers, params, query: record.query })
    }
    const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {})
    res.writeHead(answer.status, answer.statusText ?? http.STATUS_CODES[answer.status], {
      ...cors,
      'Content-Type': typeof answer.body === 'string' ? 'text/plain' : 'application/json',
    })
    res.end(text)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()

  return {
    url: `http://127.0.0.1:${port}`,
    state,
    requests,
    route,
    script,
    addUser,
    /** Requests to `path` so far (optionally of one method). */
    calls: (path, method) => requests.filter((r) => r.path === path && (!method || r.method === method)),
    /** Resolves once `count` requests to `path` have arrived; fails after `boundMs` (a hang guard). */
    waitFor(path, count = 1, boundMs = 20000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(check)
          reject(new Error(`${count} request(s) to ${path} did not arrive (got ${requests.filter((r) => r.path === path).length})`))
        }, boundMs)
        const check = () => {
          const n = requests.filter((r) => r.path === path).length
          if (n >= count) {
            clearTimeout(timer)
            waiters.delete(check)
            resolve(requests.filter((r) => r.path === path))
          }
        }
        waiters.add(check)
        check()
      })
    },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve) }),
  }
}
