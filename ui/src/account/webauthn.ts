// Security-key and passkey registration: the creation options built from the service's
// challenge, the credential sent back, and the wording of registration failures.

export type KeyDeviceType = 'hardware' | 'passkey'

// Everything the service may send; anything missing is filled in by buildCreationOptions.
export interface RegistrationChallenge {
  challenge?: unknown
  rp?: { id?: string; name?: string }
  user?: { id?: unknown; name?: string; displayName?: string }
  pubKeyCredParams?: PublicKeyCredentialParameters[]
  timeout?: number
  authenticatorSelection?: AuthenticatorSelectionCriteria
  attestation?: AttestationConveyancePreference
  excludeCredentials?: Array<{ id?: unknown; type?: string; transports?: AuthenticatorTransport[] }>
  [key: string]: unknown
}

export const PUBLIC_KEY_ALGORITHMS = [-7, -35, -36, -257, -258, -259, -37, -38, -39, -8]

export class ChallengeDataError extends Error {
  constructor() {
    super('Unable to process WebAuthn challenge data')
  }
}

type Bytes = Uint8Array<ArrayBuffer>

function randomBytes(count: number): Bytes {
  const bytes = new Uint8Array(count)
  crypto.getRandomValues(bytes)
  return bytes
}

// A byte value of the service may come as bytes, a list of numbers or standard Base64 text.
// Missing: 32 zero bytes; present but unreadable: 32 random bytes, so that a bad value never
// becomes a predictable challenge or user handle.
export function toBytes(value: unknown): Bytes {
  if (value === undefined || value === null) return new Uint8Array(32)
  if (value instanceof Uint8Array) return Uint8Array.from(value)
  if (value instanceof ArrayBuffer) return new Uint8Array(value.slice(0))
  if (ArrayBuffer.isView(value)) return Uint8Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength))
  if (Array.isArray(value)) {
    if (value.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)) return Uint8Array.from(value as number[])
    return randomBytes(32)
  }
  if (typeof value === 'string') {
    const text = value.trim()
    if (/^[A-Za-z0-9+/]*={0,2}$/.test(text) && text.length % 4 === 0) {
      try {
        const binary = atob(text)
        return Uint8Array.from(binary, (c) => c.charCodeAt(0))
      } catch {
        return randomBytes(32)
      }
    }
    return randomBytes(32)
  }
  return randomBytes(32)
}

export function buildCreationOptions(
  challenge: RegistrationChallenge,
  deviceType: KeyDeviceType,
): PublicKeyCredentialCreationOptions {
  try {
    const passkey = deviceType === 'passkey'
    const user = challenge.user ?? {}
    const name = user.name || 'user'
    const options: PublicKeyCredentialCreationOptions = {
      ...(challenge as object),
      challenge: toBytes(challenge.challenge),
      rp: { ...(challenge.rp ?? {}), name: challenge.rp?.name || 'Quorvel Accounts' },
      user: {
        ...user,
        id: toBytes(user.id),
        name,
        displayName: user.displayName || user.name || 'User',
      },
      pubKeyCredParams:
        Array.isArray(challenge.pubKeyCredParams) && challenge.pubKeyCredParams.length > 0
          ? challenge.pubKeyCredParams
          : PUBLIC_KEY_ALGORITHMS.map((alg) => ({ type: 'public-key' as const, alg })),
      timeout: challenge.timeout ?? (passkey ? 300000 : 120000),
      authenticatorSelection:
        challenge.authenticatorSelection ??
        (passkey
          ? { residentKey: 'required', requireResidentKey: true, userVerification: 'required' }
          : {
              authenticatorAttachment: 'cross-platform',
              requireResidentKey: false,
              residentKey: 'discouraged',
              userVerification: 'discouraged',
            }),
      attestation: challenge.attestation ?? (passkey ? 'none' : 'direct'),
    }
    const excluded = Array.isArray(challenge.excludeCredentials) ? challenge.excludeCredentials : []
    if (excluded.length > 0) {
      options.excludeCredentials = excluded.map((entry) => ({
        ...(entry.transports ? { transports: entry.transports } : {}),
        type: 'public-key',
        id: toBytes(entry.id),
      }))
    } else {
      delete (options as { excludeCredentials?: unknown }).excludeCredentials
    }
    return options
  } catch {
    throw new ChallengeDataError()
  }
}

export interface RegistrationCredentialJson {
  id: string
  rawId: number[]
  response: { clientDataJSON: number[]; attestationObject: number[] }
  type: string
}

const byteList = (buffer: ArrayBuffer | ArrayBufferView): number[] =>
  Array.from(buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength))

// The credential as the service takes it: every byte value as a list of numbers.
export function credentialToJson(credential: PublicKeyCredential): RegistrationCredentialJson {
  if (!credential.rawId) throw new Error('Missing rawId in credential')
  const response = credential.response as AuthenticatorAttestationResponse
  if (!response?.clientDataJSON) throw new Error('Missing clientDataJSON in credential response')
  if (!response.attestationObject) throw new Error('Missing attestationObject in credential response')
  return {
    id: credential.id,
    rawId: byteList(credential.rawId),
    response: {
      clientDataJSON: byteList(response.clientDataJSON),
      attestationObject: byteList(response.attestationObject),
    },
    type: credential.type,
  }
}

// First match wins, on the lower-cased failure text.
const ERROR_TEXTS: Array<[string[], string]> = [
  [['not supported', 'webauthn'], 'WebAuthn is not supported in this browser. Please use Chrome, Firefox, Safari, or Edge.'],
  [['cancelled', 'aborted'], 'Hardware key registration was cancelled. Please try again and touch your key when prompted.'],
  [['timeout'], 'Hardware key registration timed out. Please ensure your key is connected and try again.'],
  [
    ['not allowed', 'invalid state'],
    'This hardware key may already be registered or cannot be used. Try a different key or contact support.',
  ],
  [
    ["can't be used", 'newer or different'],
    "Your hardware key is not compatible. Please ensure you have a FIDO2/WebAuthn compatible key like YubiKey 5 Series, and that it's properly connected.",
  ],
  [['user verification', 'pin'], 'Hardware key verification failed. If your key has a PIN, please enter it when prompted.'],
]

export function registrationErrorText(text: string | undefined | null): string {
  // Browsers append a reference address to their failure texts (Chromium's "not allowed" text
  // links to the WebAuthn specification); the address says nothing about the failure.
  const lower = (text ?? '').replace(/\bhttps?:\/\/\S+/gi, '').toLowerCase()
  for (const [needles, message] of ERROR_TEXTS) if (needles.some((n) => lower.includes(n))) return message
  return text || 'Hardware key registration failed'
}
