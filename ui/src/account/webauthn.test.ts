import { describe, expect, it } from 'vitest'
import { PUBLIC_KEY_ALGORITHMS, buildCreationOptions, credentialToJson, registrationErrorText, toBytes } from './webauthn'

const bytes = (u: BufferSource | undefined) => Array.from(new Uint8Array(u instanceof ArrayBuffer ? u : (u as Uint8Array)))

describe('byte values of the challenge', () => {
  it.each([
    ['a byte array', new Uint8Array([1, 2, 3]), [1, 2, 3]],
    ['a number list', [4, 5, 255], [4, 5, 255]],
    ['standard Base64', btoa('\x00\x01\xfe'), [0, 1, 254]],
    ['an ArrayBuffer', new Uint8Array([9, 8]).buffer, [9, 8]],
  ])('are read from %s', (_, value, expected) => {
    expect(Array.from(toBytes(value))).toEqual(expected)
  })

  it('become 32 zero bytes when missing and 32 unpredictable bytes when unreadable', () => {
    expect(Array.from(toBytes(undefined))).toEqual(new Array(32).fill(0))
    for (const bad of ['not base64 at all!', [1, 300], { x: 1 }, 'abc']) {
      const a = toBytes(bad)
      const b = toBytes(bad)
      expect(a.length).toBe(32)
      expect(Array.from(a)).not.toEqual(Array.from(b))
    }
  })
})

describe('creation options', () => {
  it('fill a passkey: resident key and user verification required, 300 s, no attestation', () => {
    const options = buildCreationOptions({ challenge: [1, 2], user: { id: btoa('u-1'), name: 'ada@example.com' } }, 'passkey')
    expect(options.rp).toEqual({ name: 'Quorvel Accounts' })
    expect(options.user.name).toBe('ada@example.com')
    expect(options.user.displayName).toBe('ada@example.com')
    expect(bytes(options.user.id)).toEqual([...'u-1'].map((c) => c.charCodeAt(0)))
    expect(bytes(options.challenge)).toEqual([1, 2])
    expect(options.pubKeyCredParams).toEqual(PUBLIC_KEY_ALGORITHMS.map((alg) => ({ type: 'public-key', alg })))
    expect(PUBLIC_KEY_ALGORITHMS).toEqual([-7, -35, -36, -257, -258, -259, -37, -38, -39, -8])
    expect(options.timeout).toBe(300000)
    expect(options.authenticatorSelection).toEqual({ residentKey: 'required', requireResidentKey: true, userVerification: 'required' })
    expect(options.attestation).toBe('none')
    expect(options.excludeCredentials).toBeUndefined()
  })

  it('fill a hardware key: cross-platform, discouraged, 120 s, direct attestation, excluded ids as bytes', () => {
    const options = buildCreationOptions({ challenge: btoa('c'), excludeCredentials: [{ id: [7, 7], type: 'x' }] }, 'hardware')
    expect(options.user.name).toBe('user')
    expect(options.user.displayName).toBe('User')
    expect(bytes(options.user.id)).toEqual(new Array(32).fill(0))
    expect(options.timeout).toBe(120000)
    expect(options.authenticatorSelection).toEqual({
      authenticatorAttachment: 'cross-platform',
      requireResidentKey: false,
      residentKey: 'discouraged',
      userVerification: 'discouraged',
    })
    expect(options.attestation).toBe('direct')
    expect(options.excludeCredentials?.map((c) => ({ type: c.type, id: bytes(c.id) }))).toEqual([{ type: 'public-key', id: [7, 7] }])
  })

  it("keep the service's own values", () => {
    const options = buildCreationOptions(
      { rp: { id: 'example.test', name: 'Example' }, timeout: 5000, attestation: 'indirect', user: { displayName: 'Ada' } },
      'passkey',
    )
    expect(options.rp).toEqual({ id: 'example.test', name: 'Example' })
    expect(options.timeout).toBe(5000)
    expect(options.attestation).toBe('indirect')
    expect(options.user.displayName).toBe('Ada')
  })

  it('that cannot be built fail with the challenge-data text, which maps to the WebAuthn text', () => {
    const attempt = () => buildCreationOptions({ excludeCredentials: [null as never] }, 'hardware')
    expect(attempt).toThrow('Unable to process WebAuthn challenge data')
    expect(registrationErrorText('Unable to process WebAuthn challenge data')).toBe(
      'WebAuthn is not supported in this browser. Please use Chrome, Firefox, Safari, or Edge.',
    )
  })
})

describe('the credential sent back', () => {
  const buffer = (...b: number[]) => new Uint8Array(b).buffer
  const credential = (over: Record<string, unknown> = {}, response: Record<string, unknown> = {}) =>
    ({
      id: 'cred-1',
      rawId: buffer(1, 2),
      type: 'public-key',
      response: { clientDataJSON: buffer(3), attestationObject: buffer(4, 5), ...response },
      ...over,
    }) as unknown as PublicKeyCredential

  it('carries every byte value as a list of numbers', () => {
    expect(credentialToJson(credential())).toEqual({
      id: 'cred-1',
      rawId: [1, 2],
      response: { clientDataJSON: [3], attestationObject: [4, 5] },
      type: 'public-key',
    })
  })

  it.each([
    [{ rawId: null }, {}, 'Missing rawId in credential'],
    [{}, { clientDataJSON: null }, 'Missing clientDataJSON in credential response'],
    [{}, { attestationObject: undefined }, 'Missing attestationObject in credential response'],
  ])('refuses a credential without its parts (%o %o)', (over, response, text) => {
    expect(() => credentialToJson(credential(over, response))).toThrow(text)
  })
})

describe('registration failure texts', () => {
  it.each([
    ['WebAuthn is not supported in this browser', 'WebAuthn is not supported in this browser. Please use Chrome, Firefox, Safari, or Edge.'],
    ['Hardware key registration was cancelled', 'Hardware key registration was cancelled. Please try again and touch your key when prompted.'],
    ['The operation was aborted.', 'Hardware key registration was cancelled. Please try again and touch your key when prompted.'],
    ['Request timeout', 'Hardware key registration timed out. Please ensure your key is connected and try again.'],
    [
      'The operation either timed out or was not allowed. See: https://www.w3.org/TR/webauthn-2/#sctn-privacy-considerations-client.',
      'This hardware key may already be registered or cannot be used. Try a different key or contact support.',
    ],
    ['InvalidStateError: invalid state', 'This hardware key may already be registered or cannot be used. Try a different key or contact support.'],
    [
      "The authenticator can't be used",
      "Your hardware key is not compatible. Please ensure you have a FIDO2/WebAuthn compatible key like YubiKey 5 Series, and that it's properly connected.",
    ],
    ['User verification required', 'Hardware key verification failed. If your key has a PIN, please enter it when prompted.'],
    ['Wrong PIN', 'Hardware key verification failed. If your key has a PIN, please enter it when prompted.'],
    ['Failed to process hardware key data: Missing rawId in credential', 'Failed to process hardware key data: Missing rawId in credential'],
    ['', 'Hardware key registration failed'],
  ])('%j', (text, shown) => {
    expect(registrationErrorText(text)).toBe(shown)
  })
})
