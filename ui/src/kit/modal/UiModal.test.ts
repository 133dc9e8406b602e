import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import UiModal from './UiModal.vue'
import { modalStackSize } from './modalStack'

const mounted: VueWrapper[] = []

function track<T extends VueWrapper>(wrapper: T): T {
  mounted.push(wrapper)
  return wrapper
}

afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
  document.body.innerHTML = ''
  document.body.style.overflow = ''
})

// A page that controls the dialog through v-model, as the Notifications page does.
function pageWithDialog(props: Record<string, unknown> = {}, open = true) {
  const Page = defineComponent({
    setup() {
      const show = ref(open)
      return { show }
    },
    render() {
      return h(
        UiModal,
        {
          ...props,
          modelValue: this.show,
          'onUpdate:modelValue': (value: boolean) => (this.show = value),
        },
        { default: () => h('div', [h('input', { class: 'first' }), h('button', { class: 'last' }, 'Save Changes')]) },
      )
    },
  })
  return track(mount(Page, { attachTo: document.body }))
}

function pressEscape(): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  ;(document.activeElement ?? document.body).dispatchEvent(event)
  return event
}

function dialogs() {
  return document.querySelectorAll('[role="dialog"][aria-modal="true"]')
}

describe('UiModal', () => {
  it('draws the open dialog at the end of the body with title, subtitle and close button', async () => {
    pageWithDialog({ title: 'Edit Profile: Door', subtitle: 'Change it', size: 'md', cardClass: 'extra' })
    await nextTick()
    const backdrop = document.querySelector('.ui-modal-backdrop') as HTMLElement
    // teleported out of the page's own element
    expect(document.body.contains(backdrop)).toBe(true)
    expect(backdrop.closest('[data-v-app]')).toBeNull()
    expect(backdrop.getAttribute('role')).toBe('dialog')
    expect(backdrop.querySelector('h2')!.textContent).toBe('Edit Profile: Door')
    expect(backdrop.querySelector('.ui-modal-subtitle')!.textContent).toBe('Change it')
    expect(backdrop.querySelector('.ui-modal-close-button')!.getAttribute('aria-label')).toBe('Close modal')
    const card = backdrop.querySelector('.ui-card')!
    expect(card.classList).toContain('ui-card-modern')
    expect(card.classList).toContain('ui-modal-size-md')
    expect(card.classList).toContain('extra')
  })

  it('closes by its close button and by Escape, each clearing the page flag once', async () => {
    for (const close of [
      () => (document.querySelector('.ui-modal-close-button') as HTMLElement).click(),
      () => pressEscape(),
    ]) {
      const wrapper = pageWithDialog()
      await nextTick()
      close()
      await nextTick()
      const modal = wrapper.findComponent(UiModal)
      expect(modal.emitted('update:modelValue')).toEqual([[false]])
      expect(modal.emitted('close')).toHaveLength(1)
      expect(dialogs()).toHaveLength(0)
      expect(modalStackSize()).toBe(0)
      wrapper.unmount()
      mounted.pop()
    }
  })

  it('the page closing it emits nothing and moves no focus', async () => {
    const wrapper = pageWithDialog()
    await nextTick()
    ;(wrapper.vm as unknown as { show: boolean }).show = false
    await nextTick()
    await nextTick()
    const modal = wrapper.findComponent(UiModal)
    expect(modal.emitted('update:modelValue')).toBeUndefined()
    expect(modal.emitted('close')).toBeUndefined()
    expect(modalStackSize()).toBe(0)
    expect(document.body.style.overflow).toBe('')
  })

  it('Escape goes to the upper of two dialogs only, and never to the page', async () => {
    const pageKeys = vi.fn()
    document.addEventListener('keydown', pageKeys)
    const lower = pageWithDialog({ title: 'lower' })
    await nextTick()
    const upper = pageWithDialog({ title: 'upper' })
    await nextTick()
    expect(dialogs()).toHaveLength(2)

    expect(pressEscape().defaultPrevented).toBe(true)
    await nextTick()
    expect(upper.findComponent(UiModal).emitted('close')).toHaveLength(1)
    expect(lower.findComponent(UiModal).emitted('close')).toBeUndefined()

    pressEscape()
    await nextTick()
    expect(lower.findComponent(UiModal).emitted('close')).toHaveLength(1)
    expect(pageKeys).not.toHaveBeenCalled()

    // with no dialog left, Escape reaches the page again
    pressEscape()
    expect(pageKeys).toHaveBeenCalledOnce()
    document.removeEventListener('keydown', pageKeys)
  })

  it('a top dialog made with closeOnEscape off keeps itself open and still swallows Escape', async () => {
    const pageKeys = vi.fn()
    document.addEventListener('keydown', pageKeys)
    const lower = pageWithDialog({ title: 'lower' })
    await nextTick()
    const upper = pageWithDialog({ title: 'upper', closeOnEscape: false })
    await nextTick()
    pressEscape()
    await nextTick()
    expect(upper.findComponent(UiModal).emitted('close')).toBeUndefined()
    expect(lower.findComponent(UiModal).emitted('close')).toBeUndefined()
    expect(dialogs()).toHaveLength(2)
    expect(pageKeys).not.toHaveBeenCalled()
    document.removeEventListener('keydown', pageKeys)
  })

  it('without modelValue it keeps its own flag; the trigger opens it and focus comes back on closing', async () => {
    const wrapper = track(
      mount(
        defineComponent({
          render: () =>
            h('div', [
              h('button', { class: 'elsewhere' }, 'elsewhere'),
              h(UiModal, { title: 'Own' }, {
                trigger: () => h('button', { class: 'opener' }, 'Open'),
                default: () => h('p', 'body'),
              }),
            ]),
        }),
        { attachTo: document.body },
      ),
    )
    const modal = wrapper.findComponent(UiModal)
    expect(dialogs()).toHaveLength(0)
    const opener = wrapper.get('.opener').element as HTMLButtonElement
    opener.focus()
    opener.click()
    await nextTick()
    await nextTick()
    expect(dialogs()).toHaveLength(1)
    expect(modal.emitted('open')).toHaveLength(1)
    expect(modal.emitted('update:modelValue')).toBeUndefined()
    expect(document.activeElement?.classList.contains('ui-modal-container')).toBe(true)
    expect(document.body.style.overflow).toBe('hidden')

    pressEscape()
    await nextTick()
    await nextTick()
    expect(dialogs()).toHaveLength(0)
    expect(document.activeElement).toBe(opener)
    expect(document.body.style.overflow).toBe('')
  })

  it('a page-opened dialog gives no focus back', async () => {
    const outside = document.createElement('button')
    document.body.appendChild(outside)
    outside.focus()
    const wrapper = pageWithDialog({}, false)
    ;(wrapper.vm as unknown as { show: boolean }).show = true
    await nextTick()
    await nextTick()
    ;(document.querySelector('.ui-modal-close-button') as HTMLElement).click()
    await nextTick()
    await nextTick()
    expect(document.activeElement).not.toBe(outside)
  })

  it('keeps Tab inside the open dialog', async () => {
    pageWithDialog()
    await nextTick()
    await nextTick()
    const container = document.querySelector('.ui-modal-container') as HTMLElement
    const focusable = container.querySelectorAll<HTMLElement>('button, input')
    const first = focusable[0]
    const last = focusable[focusable.length - 1]
    expect(first.classList).toContain('ui-modal-close-button')
    expect(last.classList).toContain('last')

    last.focus()
    const forward = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    last.dispatchEvent(forward)
    expect(forward.defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(first)

    const back = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true })
    first.dispatchEvent(back)
    expect(back.defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(last)

    const middle = container.querySelector<HTMLElement>('.first')!
    middle.focus()
    const plain = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    middle.dispatchEvent(plain)
    expect(plain.defaultPrevented).toBe(false)
  })

  it('a dialog removed from the page while open leaves the stack', async () => {
    const wrapper = pageWithDialog()
    await nextTick()
    expect(modalStackSize()).toBe(1)
    wrapper.unmount()
    mounted.pop()
    expect(modalStackSize()).toBe(0)
    await nextTick()
    expect(document.body.style.overflow).toBe('')
  })

  it('hands its operations to the header and footer slots', async () => {
    const wrapper = track(
      mount(UiModal, {
        props: { modelValue: true },
        slots: {
          header: ({ isOpen }: { isOpen: boolean }) => h('h2', { class: 'custom' }, `open: ${isOpen}`),
          footer: ({ handleClose }: { handleClose: () => void }) => h('button', { class: 'done', onClick: handleClose }, 'Done'),
        },
        attachTo: document.body,
      }),
    )
    await nextTick()
    expect(document.querySelector('.custom')!.textContent).toBe('open: true')
    ;(document.querySelector('.done') as HTMLElement).click()
    expect(wrapper.emitted('update:modelValue')).toEqual([[false]])
  })

  it('is named by its title, or without one by the first heading of its content, also a swapped one', async () => {
    const name = (backdrop: Element) => {
      const by = backdrop.getAttribute('aria-labelledby')
      return by ? `by ${document.getElementById(by)?.textContent}` : `label ${backdrop.getAttribute('aria-label')}`
    }
    pageWithDialog({ title: 'Edit Profile: Door' })
    await nextTick()
    expect(name(document.querySelector('.ui-modal-backdrop')!)).toBe('by Edit Profile: Door')
    mounted.pop()!.unmount()

    const heading = ref('Welcome')
    const Content = defineComponent({
      render: () => h('div', [h('p', 'intro'), h('h2', { key: heading.value, class: 'own' }, heading.value), h('h3', 'Later')]),
    })
    track(mount(UiModal, { props: { modelValue: true }, slots: { default: () => h(Content) }, attachTo: document.body }))
    await nextTick()
    await nextTick()
    const backdrop = document.querySelector('.ui-modal-backdrop')!
    expect(name(backdrop)).toBe('by Welcome')
    // A content that swaps its heading element (a form changing its mode) renames the dialog.
    heading.value = 'Reset password'
    await vi.waitFor(() => expect(name(backdrop)).toBe('by Reset password'))
    expect(document.querySelectorAll('.own')).toHaveLength(1)
  })

  it('shows titles as text', async () => {
    pageWithDialog({ title: '<img src=x onerror=alert(1)>' })
    await nextTick()
    expect(document.querySelector('.ui-modal-title img')).toBeNull()
    expect(document.querySelector('.ui-modal-title h2')!.textContent).toBe('<img src=x onerror=alert(1)>')
  })
})
