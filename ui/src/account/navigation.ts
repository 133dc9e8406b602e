// The one place where the account feature sends the whole page elsewhere.
export const navigation = {
  go(url: string): void {
    window.location.assign(url)
  },
}
