// The account service's sign-in providers. A list fetched successfully is reused for five
// minutes per page and per redirect address.
import { computed, ref, toValue, type MaybeRefOrGetter } from 'vue'
import { useAccountConfig } from './config'
import { errorObjectMessage, jsonInit, send } from './http'
import { navigation } from './navigation'
import { authUrlRefusal } from './safeUrl'
import type { OAuthProvider } from './types'

const REUSE_MS = 300_000
const remembered = new Map<string, { at: number; providers: OAuthProvider[] }>()

export interface OAuthOptions {
  redirectUrl?: string
}

export function useOAuthProviders(options: MaybeRefOrGetter<OAuthOptions | undefined> = {}) {
  const { config, getUrl } = useAccountConfig()
  const providers = ref<OAuthProvider[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)

  function redirectAddress(): string | undefined {
    const wanted = toValue(options)?.redirectUrl || config.value.oauth2RedirectUrl
    if (!wanted) return undefined
    return wanted.startsWith('/') ? `${location.origin}${wanted}` : wanted
  }

  async function fetchProviders(): Promise<OAuthProvider[]> {
    const redirect = redirectAddress()
    const key = redirect ?? ''
    const held = remembered.get(key)
    if (held && Date.now() - held.at < REUSE_MS) {
      providers.value = held.providers
      return providers.value
    }
    loading.value = true
    error.value = null
    try {
      const base = getUrl('oauthProviders')
      const url = redirect ? `${base}?redirect_url=${encodeURIComponent(redirect)}` : base
      const answer = await send(url, jsonInit('GET'))
      if (!answer.ok) {
        throw new Error(errorObjectMessage(answer) ?? `HTTP ${answer.status}: ${answer.statusText}`)
      }
      const list = Array.isArray(answer.json?.providers) ? (answer.json!.providers as OAuthProvider[]) : []
      providers.value = list
      remembered.set(key, { at: Date.now(), providers: list })
    } catch (failure) {
      error.value = failure instanceof Error && failure.message ? failure.message : 'Failed to fetch OAuth providers'
      providers.value = []
    } finally {
      loading.value = false
    }
    return providers.value
  }

  function redirectToProvider(id: string): void {
    const provider = providers.value.find((p) => p.id === id)
    let failure: string | null = null
    if (!provider) {
      failure = `OAuth provider '${id}' not found`
    } else if (!provider.auth_url) {
      failure = `No auth URL configured for provider '${id}'`
    } else {
      // Nothing but https (or http to this computer) is followed; the user is told why.
      const refusal = authUrlRefusal(provider.auth_url)
      if (refusal) failure = `OAuth provider '${id}' refused: ${refusal}`
    }
    if (failure) {
      error.value = failure
      throw new Error(failure)
    }
    navigation.go(provider!.auth_url!)
  }

  return {
    providers: computed(() => providers.value),
    enabledProviders: computed(() => providers.value.filter((p) => p.enabled)),
    loading: computed(() => loading.value),
    error: computed(() => error.value),
    fetchProviders,
    redirectToProvider,
  }
}

/** Test support: forget the lists fetched so far. */
export function resetOAuthProvidersForTests(): void {
  remembered.clear()
}
