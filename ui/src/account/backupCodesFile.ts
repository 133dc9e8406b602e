// The text file of backup codes that the user downloads. The codes live only in this file and in
// the dialog that shows them: never in storage, never in the console.

const RULE = '='.repeat(28)

export function backupCodesFileName(deviceName: string | null | undefined, now: Date = new Date()): string {
  return `quorvel-backup-codes-${deviceName || 'device'}-${now.toISOString().slice(0, 10)}.txt`
}

export function backupCodesFileText(deviceName: string | null | undefined, codes: string[], now: Date = new Date()): string {
  return [
    'Quorvel Account Backup Codes',
    RULE,
    '',
    `Device: ${deviceName ?? ''}`,
    `Generated: ${now.toLocaleString()}`,
    '',
    'IMPORTANT:',
    '- Each code can only be used once',
    '- Store these codes in a safe place',
    '- Use these if you lose access to your authenticator',
    '',
    'Backup Codes:',
    ...codes.map((code, i) => `${i + 1}. ${code}`),
    '',
    RULE,
  ].join('\n')
}

export function downloadBackupCodes(deviceName: string | null | undefined, codes: string[], now: Date = new Date()): void {
  const blob = new Blob([backupCodesFileText(deviceName, codes, now)], { type: 'text/plain' })
  const url = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = url
  link.download = backupCodesFileName(deviceName, now)
  link.style.display = 'none'
  document.body.append(link)
  link.click()
  link.remove()
  // The object URL holds the codes: release it once the download has taken it.
  setTimeout(() => URL.revokeObjectURL(url), 1000)
}

// Copies the codes one per line. A failure is reported without the codes themselves.
export async function copyBackupCodes(codes: string[]): Promise<void> {
  try {
    await navigator.clipboard.writeText(codes.join('\n'))
  } catch (error) {
    console.error('Failed to copy backup codes to clipboard:', error instanceof Error ? error.message : String(error))
  }
}
