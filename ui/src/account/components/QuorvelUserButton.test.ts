// The account button's events, against the test account service on a loopback port.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { startFakeAccountService, type FakeAccountService } from '../testing/fake-service.mjs'
import { resetAccountAuthForTests, useAccountAuth } from '../useAccountAuth'
import QuorvelUserButton from './QuorvelUserButton.vue'

const PASSWORD = 'button-password'
let service: FakeAccountService

beforeAll(async () => {
  service = await startFakeAccountService()
  window.__QUORVEL_CONFIG__ = { baseUrl: service.url }
})
afterAll(() => service.close())
beforeEach(() => {
  localStorage.clear()
  resetAccountAuthForTests()
  document.body.innerHTML = ''
  service.state.users.clear()
  service.addUser({ email: 'ada@example.com', password: PASSWORD, first_name: 'Ada', last_name: 'Lovelace' })
})

const buttonNamed = (text: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined

function type(input: HTMLInputElement, value: string): void {
  input.value = value
  input.dispatchEvent(new Event('input', { bubbles: true }))
}

describe('QuorvelUserButton', () => {
  it('a sign-in through its dialog closes the dialog and emits "signed-in" once; signing out does not bring it back', async () => {
    const wrapper = mount(QuorvelUserButton, { attachTo: document.body })
    await vi.waitFor(() => expect(buttonNamed('Sign In')).toBeTruthy())
    buttonNamed('Sign In')!.click()
    await vi.waitFor(() => expect(document.querySelector('input[type="email"]')).toBeTruthy())
    type(document.querySelector('input[type="email"]')!, 'ada@example.com')
    type(document.querySelector('input[type="password"]')!, PASSWORD)
    await flushPromises()
    document.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }))
    await vi.waitFor(() => expect(wrapper.emitted('signed-in')).toHaveLength(1))
    expect(wrapper.emitted('signed-in')![0][0]).toMatchObject({ email: 'ada@example.com', firstName: 'Ada' })
    await vi.waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull())

    await useAccountAuth().signOut()
    await vi.waitFor(() => expect(buttonNamed('Sign In')).toBeTruthy())
    await flushPromises()
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(wrapper.emitted('signed-in')).toHaveLength(1)
    wrapper.unmount()
  })
})
