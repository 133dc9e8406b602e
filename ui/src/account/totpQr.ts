// The authenticator-app QR code, drawn in the page: the enrolment address holds the shared
// secret, so it never leaves the page for an image service.
import QRCode from 'qrcode'

export const QR_PIXELS = 192

export function totpQrDataUrl(address: string): Promise<string> {
  return QRCode.toDataURL(address, {
    width: QR_PIXELS,
    errorCorrectionLevel: 'M',
    color: { dark: '#000000ff', light: '#ffffffff' },
  })
}
