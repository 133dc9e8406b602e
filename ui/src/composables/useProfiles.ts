import { ref } from 'vue'
import { invoke } from '../bridge'
import type { NewProfile, NotificationProfile } from '../types'

// The notification profiles and the commands that change them. `afterChange` runs after each
// command that writes a log line (the caller reloads its log list there).
export function useProfiles(afterChange: () => Promise<void>) {
  const profiles = ref<NotificationProfile[]>([])

  async function reload(): Promise<void> {
    try {
      const list = await invoke<NotificationProfile[]>('get_notification_profiles')
      console.log('Loaded profiles:', list)
      profiles.value = list
    } catch (error) {
      console.error('Failed to load profiles:', error)
    }
  }

  async function create(form: NewProfile, done?: (created: boolean, error?: string) => void): Promise<void> {
    const profile = {
      name: form.name,
      title: form.title,
      message: form.message,
      sound_path: form.sound_path,
      enabled: true,
      volume: form.volume,
      muted: false,
    }
    console.log('Creating profile with data:', profile)
    try {
      await invoke('create_notification_profile', { profile })
    } catch (error) {
      console.error('Failed to create profile:', error)
      done?.(false, String(error))
      return
    }
    done?.(true)
    await reload()
    await afterChange()
  }

  async function update(edited: NotificationProfile): Promise<void> {
    // The pages never edit image_path: keep the stored one.
    const index = profiles.value.findIndex((p) => p.name === edited.name)
    const image_path = index >= 0 ? (profiles.value[index].image_path ?? null) : null
    const profile: NotificationProfile = {
      name: edited.name,
      title: edited.title,
      message: edited.message,
      sound_path: edited.sound_path,
      image_path,
      enabled: edited.enabled,
      volume: edited.volume,
      muted: edited.muted,
    }
    if (index >= 0) profiles.value.splice(index, 1, profile)
    console.log('Updating profile with data:', profile)
    try {
      await invoke('update_notification_profile', { profile })
    } catch (error) {
      console.error('Failed to update profile:', error)
      await reload()
    }
  }

  async function remove(name: string): Promise<void> {
    try {
      await invoke('delete_notification_profile', { name })
    } catch (error) {
      console.error('Failed to delete profile:', error)
      return
    }
    await reload()
    await afterChange()
  }

  async function test(profile: NotificationProfile): Promise<void> {
    console.log('Testing profile:', profile)
    console.log('Sound path:', profile.sound_path)
    try {
      await invoke('show_notification', {
        title: profile.title,
        message: profile.message,
        soundPath: profile.sound_path,
        imagePath: null,
        volume: profile.volume,
        muted: profile.muted,
      })
    } catch (error) {
      console.error('Failed to test notification:', error)
      return
    }
    await afterChange()
  }

  return { profiles, reload, create, update, remove, test }
}
