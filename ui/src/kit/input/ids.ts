/** `prefix` followed by nine random base-36 characters; made once per control instance. */
export function randomId(prefix: string): string {
  let suffix = ''
  while (suffix.length < 9) suffix += Math.random().toString(36).slice(2)
  return prefix + suffix.slice(0, 9)
}
