// The account button in the real program under Xvfb: the program configures no account service,
// so signing in fails with the web view's network error text and the sidebar stays signed out.
// The password typed must not reach the program's log, where the page's console goes.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Home, Program, root, waitUntil } from './harness.mjs'

const PASSWORD = 'e2e-secret-Pa55word'

let home
let program
let main

before(async () => {
  home = new Home()
  program = await Program.start(home)
  main = program.main
})

after(async () => {
  await program?.stop()
  home?.remove()
})

const sidebar = () => main.evaluate(() => document.querySelector('.account-slot')?.innerText.trim() ?? '')

async function clickButton(text, selector = 'button') {
  await waitUntil(
    () => main.evaluate(([t, s]) => [...document.querySelectorAll(s)].some((b) => b.textContent.trim() === t && b.getClientRects().length > 0), [text, selector]),
    `a "${text}" button`,
  )
  await main.evaluate(([t, s]) => [...document.querySelectorAll(s)].find((b) => b.textContent.trim() === t && b.getClientRects().length > 0).click(), [text, selector])
}

async function fill(label, value) {
  await main.evaluate(([l, v]) => {
    const input = document.getElementById([...document.querySelectorAll('label')].find((e) => e.textContent.trim().startsWith(l)).htmlFor)
    input.value = v
    input.dispatchEvent(new Event('input', { bubbles: true }))
  }, [label, value])
}

async function shot(name) {
  const dir = join(root, 'build/test-results/screenshots')
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, `${name}.png`), await main.screenshot({ animations: 'disabled', caret: 'hide' }))
}

describe('the account button in the running program', () => {
  it('shows "Sign In"; the dialog opens; signing in shows the network error and leaves the sidebar signed out', async () => {
    await waitUntil(async () => (await sidebar()) === 'Sign In', 'the "Sign In" button')
    await clickButton('Sign In')
    await waitUntil(() => main.evaluate(() => document.body.innerText.includes('Welcome')), 'the sign-in dialog')
    // No service answers: no provider buttons and no divider.
    await waitUntil(() => main.evaluate(() => document.querySelector('input[type="email"]') !== null), 'the form')
    assert.equal(await main.evaluate(() => document.body.innerText.includes('Continue with')), false)
    await shot('account-e2e-dialog')

    await fill('Email address', 'someone@example.com')
    await fill('Password', PASSWORD)
    await clickButton('Sign in', 'form button[type="submit"]')
    const expected = await main.evaluate(() => fetch('https://accounts.quorvel.invalid/').then(() => 'answered', (e) => e.message))
    assert.notEqual(expected, 'answered')
    const alert = await waitUntil(
      () => main.evaluate(() => document.querySelector('[role="alert"]')?.textContent.trim()),
      'the error alert',
    )
    assert.match(alert, new RegExp(expected))
    await shot('account-e2e-network-error')

    await main.evaluate(() => document.querySelector('button[aria-label="Close modal"]').click())
    await waitUntil(() => main.evaluate(() => !document.body.innerText.includes('Welcome')), 'the dialog to close')
    assert.equal(await sidebar(), 'Sign In')
    assert.equal(await main.evaluate(() => localStorage.getItem('quorvel_auth_session')), null)

    const log = readFileSync(home.logFile, 'utf8')
    assert.equal(program.output.includes(PASSWORD) || log.includes(PASSWORD), false)
  })
})
