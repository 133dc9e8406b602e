// The upload itself is exercised in the browser tests (jsdom's FormData does not reach Node's
// fetch); here the check made before anything is sent.
import { describe, expect, it } from 'vitest'
import { AVATAR_MAX_BYTES, avatarFileError } from './avatarUpload'

describe('avatar file check', () => {
  it.each([
    ['a PDF', new File(['%PDF'], 'cv.pdf', { type: 'application/pdf' }), 'Please select an image file'],
    ['a file without type', new File(['x'], 'photo'), 'Please select an image file'],
    ['an image one byte over 5 MiB', new File([new Uint8Array(AVATAR_MAX_BYTES + 1)], 'big.png', { type: 'image/png' }), 'File size must be less than 5MB'],
    ['an image of exactly 5 MiB', new File([new Uint8Array(AVATAR_MAX_BYTES)], 'ok.png', { type: 'image/png' }), null],
  ])('%s', (_, file, text) => {
    expect(avatarFileError(file)).toBe(text)
  })
})
