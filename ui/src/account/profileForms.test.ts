import { describe, expect, it } from 'vitest'
import {
  canUpdateEmail,
  canUpdatePassword,
  canUpdateUsername,
  emailFailurePlace,
  initials,
  usernameFailurePlace,
} from './profileForms'

describe('profile form rules', () => {
  it.each([
    ['ab', false],
    ['abc', true],
    ['a'.repeat(30), true],
    ['a'.repeat(31), false],
    ['with blank', false],
    ['dash-and_under9', true],
    ['ümlaut', false],
    ['current', false],
  ])('username %j may be sent: %s', (name, allowed) => {
    expect(canUpdateUsername(name, 'current')).toBe(allowed)
  })

  it.each([
    ['new@example.com', 'pw', true],
    ['new.example.com', 'pw', false],
    ['ada@example.com', 'pw', false],
    ['new@example.com', '', false],
    ['', 'pw', false],
  ])('e-mail %j with password %j may be sent: %s', (address, password, allowed) => {
    expect(canUpdateEmail(address, password, 'ada@example.com')).toBe(allowed)
  })

  it.each([
    ['old', 'abcdefgh', 'abcdefgh', true],
    ['old', 'abcdefg', 'abcdefg', false],
    ['old', 'abcdefgh', 'abcdefgX', false],
    ['', 'abcdefgh', 'abcdefgh', false],
  ])('password change (%j, %j, %j) may be sent: %s', (current, next, again, allowed) => {
    expect(canUpdatePassword(current, next, again)).toBe(allowed)
  })

  it('places failures under their field or in the banner', () => {
    expect(emailFailurePlace('Incorrect password')).toBe('password')
    expect(emailFailurePlace('This email is already in use')).toBe('email')
    expect(emailFailurePlace('Email change failed: 500 Internal Server Error')).toBe('email')
    expect(emailFailurePlace('Failed to fetch')).toBe('banner')
    expect(usernameFailurePlace('Username is already taken')).toBe('taken')
    expect(usernameFailurePlace('You can only change your username once every 30 days. You can change it again on 1/2/2026')).toBe('cooldown')
    expect(usernameFailurePlace('Username cooldown active')).toBe('cooldown')
    expect(usernameFailurePlace('Username contains forbidden words')).toBe('field')
  })

  it('draws initials from the names, "U" without any', () => {
    expect(initials('ada', 'lovelace')).toBe('AL')
    expect(initials('Ada', '')).toBe('A')
    expect(initials('', '')).toBe('U')
    expect(initials(undefined, undefined)).toBe('U')
  })
})
