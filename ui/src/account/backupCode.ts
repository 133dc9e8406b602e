// The backup-code field's formatting: letters, digits and "-" only, lower-cased, grouped as
// "abcd-1234". Null means the text is refused and the field keeps what it had.
const MAX_CHARACTERS = 8

export function formatBackupCode(text: string): string | null {
  let value = text.replace(/[^a-zA-Z0-9-]/g, '').toLowerCase()
  if (!value.includes('-') && value.length > 4) value = `${value.slice(0, 4)}-${value.slice(4, MAX_CHARACTERS)}`
  return value.replace(/-/g, '').length > MAX_CHARACTERS ? null : value
}
