// The secured-by badge, drawn for this program: a shield with a check mark and two lines of text,
// 91.2 × 32 units. Served as an image so it scales like one.
const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 91.2 32" width="91.2" height="32">
<rect x="0.5" y="0.5" width="90.2" height="31" rx="7.5" fill="#1f1f29" stroke="#ea00a8" stroke-opacity="0.5"/>
<path d="M16 5.5l8 3v6.2c0 5.2-3.4 9.4-8 11-4.6-1.6-8-5.8-8-11V8.5z" fill="#ea00a8"/>
<path d="M12.4 15.6l2.6 2.6 4.8-5.2" fill="none" stroke="#fff" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>
<text x="29" y="13.2" font-family="Arial, Helvetica, sans-serif" font-size="7" fill="#c9c9d6">Secured by</text>
<text x="29" y="23.6" font-family="Arial, Helvetica, sans-serif" font-size="9.6" font-weight="700" fill="#ffffff">Quorvel</text>
</svg>`

export const SECURED_BADGE_URL = `data:image/svg+xml,${encodeURIComponent(SVG)}`
export const SECURED_BADGE_ALT = 'Secured by Quorvel Services'
