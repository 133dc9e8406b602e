import { afterEach, describe, expect, it, vi } from 'vitest'
import { backupCodesFileName, backupCodesFileText, copyBackupCodes, downloadBackupCodes } from './backupCodesFile'
import { recordConsole } from '../testing/harness'

const NOW = new Date('2026-02-03T23:30:00Z')
const CODES = ['ab12-cd34', 'ef56-gh78']

afterEach(() => vi.restoreAllMocks())

const readBlob = (blob: Blob) =>
  new Promise<string>((resolve) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.readAsText(blob)
  })

describe('backup codes file', () => {
  it('is named after the device and the UTC date, with "device" for a device without a name', () => {
    expect(backupCodesFileName('Work Phone', NOW)).toBe('quorvel-backup-codes-Work Phone-2026-02-03.txt')
    expect(backupCodesFileName(undefined, NOW)).toBe('quorvel-backup-codes-device-2026-02-03.txt')
    expect(backupCodesFileName('', NOW)).toBe('quorvel-backup-codes-device-2026-02-03.txt')
  })

  it('holds the fixed lines, the device, the local time and the numbered codes', () => {
    expect(backupCodesFileText('Work Phone', CODES, NOW).split('\n')).toEqual([
      'Quorvel Account Backup Codes',
      '============================',
      '',
      'Device: Work Phone',
      `Generated: ${NOW.toLocaleString()}`,
      '',
      'IMPORTANT:',
      '- Each code can only be used once',
      '- Store these codes in a safe place',
      '- Use these if you lose access to your authenticator',
      '',
      'Backup Codes:',
      '1. ab12-cd34',
      '2. ef56-gh78',
      '',
      '============================',
    ])
  })

  it('downloads as text/plain and lets the object address go again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const blobs: Blob[] = []
    const created = vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      blobs.push(blob as Blob)
      return 'blob:codes'
    })
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const names: string[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download)
    })
    downloadBackupCodes('Key', CODES, NOW)
    expect(created).toHaveBeenCalledOnce()
    expect(blobs[0].type).toBe('text/plain')
    expect(names).toEqual(['quorvel-backup-codes-Key-2026-02-03.txt'])
    expect(document.querySelector('a[download]')).toBeNull()
    vi.runAllTimers()
    expect(revoked).toHaveBeenCalledWith('blob:codes')
    vi.useRealTimers()
    expect(await readBlob(blobs[0])).toBe(backupCodesFileText('Key', CODES, NOW))
  })

  it('copies one code per line; a refused clipboard is reported without the codes', async () => {
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text: string) => void written.push(text) },
    })
    await copyBackupCodes(CODES)
    expect(written).toEqual(['ab12-cd34\nef56-gh78'])

    const lines = recordConsole()
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async () => Promise.reject(new Error('Document is not focused')) },
    })
    await copyBackupCodes(CODES)
    expect(lines.map((l) => l.text)).toEqual(['Failed to copy backup codes to clipboard: Document is not focused'])
  })
})
