// The avatar upload of the profile dialog: a multipart form under "avatar" with the bearer
// token; a refused token is refreshed once and the same form sent again.
import { errorText, send, statusLine, type Answer } from './http'

export const AVATAR_MAX_BYTES = 5 * 1024 * 1024
const AUTH_EXPIRED = 'Authentication expired. Please sign in again.'

export interface AvatarUploadDeps {
  url: string
  accessToken: () => string | undefined
  refreshToken: () => Promise<boolean>
}

// Checks a chosen file before anything is shown or sent.
export function avatarFileError(file: File): string | null {
  if (!file.type.startsWith('image/')) return 'Please select an image file'
  if (file.size > AVATAR_MAX_BYTES) return 'File size must be less than 5MB'
  return null
}

function post(url: string, form: FormData, token: string | undefined): Promise<Answer> {
  // No content type: the browser sets the multipart boundary itself.
  return send(url, { method: 'POST', body: form, headers: token ? { Authorization: `Bearer ${token}` } : {} })
}

function failure(answer: Answer): Error {
  const message = answer.json?.message
  return new Error(typeof message === 'string' && message ? message : `Upload failed: ${statusLine(answer)}`)
}

export async function uploadAvatar(file: File, deps: AvatarUploadDeps): Promise<string> {
  const form = new FormData()
  form.append('avatar', file, file.name)
  let answer = await post(deps.url, form, deps.accessToken())
  if (answer.status === 401) {
    try {
      if (!(await deps.refreshToken())) throw new Error(AUTH_EXPIRED)
      answer = await post(deps.url, form, deps.accessToken())
    } catch {
      throw new Error(AUTH_EXPIRED)
    }
    if (!answer.ok) throw new Error(AUTH_EXPIRED)
  }
  if (!answer.ok) throw failure(answer)
  const url = answer.json?.avatar_url
  if (typeof url !== 'string' || !url) throw new Error(errorText(answer.json?.message, 'Upload failed: no avatar address in the answer'))
  return url
}
