// The wait before an e-mailed code may be requested again, counted down once a second.
import { onBeforeUnmount, ref } from 'vue'

export const RESEND_COOLDOWN_SECONDS = 30

export function useResendCooldown(seconds = RESEND_COOLDOWN_SECONDS) {
  const remaining = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
    remaining.value = 0
  }

  function start(): void {
    stop()
    remaining.value = seconds
    timer = setInterval(() => {
      remaining.value -= 1
      if (remaining.value <= 0) stop()
    }, 1000)
  }

  onBeforeUnmount(stop)
  return { remaining, start, stop }
}
