import { onUnmounted, ref } from 'vue'
import { invoke } from '../bridge'
import type { UpdateInfo } from '../types'

const FIRST_CHECK_MS = 5000
const CHECK_EVERY_MS = 30 * 60 * 1000

// The update offer, checked 5 s after start and every 30 minutes. `onNewVersion` runs the first
// time an offer of a version is seen, so a later check of the same version disturbs nothing.
export function useUpdateCheck(onNewVersion: (offer: UpdateInfo) => void) {
  const updateAvailable = ref<UpdateInfo | null>(null)
  let announcedVersion: string | null = null
  let interval: ReturnType<typeof setInterval> | undefined

  async function check(): Promise<void> {
    console.log('Checking for updates...')
    try {
      const offer = await invoke<UpdateInfo | null>('check_for_updates')
      if (offer) {
        console.log('Update available:', offer)
        updateAvailable.value = offer
        if (offer.new_version !== announcedVersion) {
          announcedVersion = offer.new_version
          onNewVersion(offer)
        }
      } else {
        console.log('No update available')
        updateAvailable.value = null
      }
    } catch (error) {
      console.error('Failed to check for updates:', error)
    }
  }

  function start(): void {
    setTimeout(check, FIRST_CHECK_MS)
    interval = setInterval(check, CHECK_EVERY_MS)
  }

  // The one-time first check is left to run; the periodic one ends with the page.
  onUnmounted(() => clearInterval(interval))

  return { updateAvailable, start }
}
