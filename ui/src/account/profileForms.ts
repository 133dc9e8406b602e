// The rules of the profile dialog's forms, kept apart from the dialog so that they read plainly.

export const USERNAME_PATTERN = /^[A-Za-z0-9_-]{3,30}$/
export const PASSWORD_MIN_LENGTH = 8

export function canUpdateUsername(candidate: string, current: string | undefined): boolean {
  return USERNAME_PATTERN.test(candidate) && candidate !== (current ?? '')
}

export function canUpdateEmail(newEmail: string, password: string, current: string | undefined): boolean {
  return newEmail !== '' && password !== '' && newEmail.includes('@') && newEmail !== (current ?? '')
}

export function canUpdatePassword(current: string, next: string, confirmation: string): boolean {
  return current !== '' && next !== '' && confirmation !== '' && next.length >= PASSWORD_MIN_LENGTH && next === confirmation
}

export type EmailFailurePlace = 'password' | 'email' | 'banner'

// Where an e-mail change failure is shown: under the field it concerns, else in the banner.
export function emailFailurePlace(text: string): EmailFailurePlace {
  const lower = text.toLowerCase()
  if (lower.includes('password')) return 'password'
  if (lower.includes('email')) return 'email'
  return 'banner'
}

export type UsernameFailurePlace = 'taken' | 'cooldown' | 'field'

export function usernameFailurePlace(text: string): UsernameFailurePlace {
  const lower = text.toLowerCase()
  if (lower.includes('taken')) return 'taken'
  if (lower.includes('cooldown') || lower.includes('30 days')) return 'cooldown'
  return 'field'
}

export function initials(firstName: string | undefined, lastName: string | undefined): string {
  const text = `${(firstName ?? '').charAt(0)}${(lastName ?? '').charAt(0)}`.toUpperCase()
  return text || 'U'
}
