import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import UiInput, { type InputKind } from './UiInput.vue'

function field(wrapper: ReturnType<typeof mount>) {
  return wrapper.get('input')
}

describe('UiInput', () => {
  it.each([
    ['text', 'abc', 'abc'],
    ['number', '42.5', 42.5],
    ['number', '0', 0],
    ['number', '', ''],
    ['password', 's3cret', 's3cret'],
  ])('%s field typed %j hands out %j', async (type, typed, expected) => {
    const wrapper = mount(UiInput, { props: { type: type as InputKind, modelValue: 'x' } })
    await field(wrapper).setValue(typed)
    expect(wrapper.emitted('update:modelValue')).toEqual([[expected]])
  })

  it('a number field whose text is not a number hands out 0', async () => {
    const wrapper = mount(UiInput, { props: { type: 'number' } })
    const input = field(wrapper).element
    // A real number field sanitises; force the raw text to see the fallback.
    Object.defineProperty(input, 'value', { value: 'abc', configurable: true })
    input.dispatchEvent(new Event('input'))
    expect(wrapper.emitted('update:modelValue')).toEqual([[0]])
  })

  it('emits on every keystroke without delay', async () => {
    const wrapper = mount(UiInput)
    for (const text of ['a', 'ab', 'abc']) await field(wrapper).setValue(text)
    expect(wrapper.emitted('update:modelValue')).toEqual([['a'], ['ab'], ['abc']])
  })

  it('shows the bound value and keeps no copy of its own', async () => {
    const wrapper = mount(UiInput, { props: { modelValue: 'one' } })
    expect(field(wrapper).element.value).toBe('one')
    await wrapper.setProps({ modelValue: 'two' })
    expect(field(wrapper).element.value).toBe('two')
  })

  it('passes native settings to the field and labels it', () => {
    const wrapper = mount(UiInput, {
      props: {
        label: 'Port',
        required: true,
        type: 'number',
        min: 1,
        max: 65535,
        step: 1,
        placeholder: '1883',
        autocomplete: 'off',
        tabindex: 4,
        readonly: true,
      },
    })
    const input = field(wrapper)
    expect(input.attributes('id')).toMatch(/^input-[0-9a-z]{9}$/)
    expect(wrapper.get('label').attributes('for')).toBe(input.attributes('id'))
    expect(wrapper.get('label').text()).toBe('Port *')
    expect(wrapper.get('.input-required').text()).toBe('*')
    for (const [name, value] of [
      ['min', '1'],
      ['max', '65535'],
      ['step', '1'],
      ['placeholder', '1883'],
      ['autocomplete', 'off'],
      ['tabindex', '4'],
      ['spellcheck', 'false'],
    ]) {
      expect(input.attributes(name)).toBe(value)
    }
    expect(input.element.required).toBe(true)
    expect(input.element.readOnly).toBe(true)
  })

  it('makes a different id for each field', () => {
    const a = field(mount(UiInput)).attributes('id')
    const b = field(mount(UiInput)).attributes('id')
    expect(a).not.toBe(b)
  })

  it.each([
    [true, false, ''],
    ['', false, ''],
    [undefined, false, ''],
    ['Required field', true, 'Required field'],
    [new Error('Bad broker'), true, 'Bad broker'],
    [{ message: 'From object' }, true, 'From object'],
  ])('error %o marks the frame: %s, text %j', (error, marked, text) => {
    const wrapper = mount(UiInput, { props: { error: error as never, helpText: 'Help' } })
    expect(wrapper.get('.input-field-wrapper').classes().includes('input-error')).toBe(marked)
    if (marked) {
      expect(wrapper.get('.input-error-text').text()).toBe(text)
      expect(wrapper.find('.input-help-text').exists()).toBe(false)
    } else {
      expect(wrapper.find('.input-error-text').exists()).toBe(false)
      expect(wrapper.get('.input-help-text').text()).toBe('Help')
    }
  })

  it('password field: the eye button reveals and hides the text, the value untouched', async () => {
    const wrapper = mount(UiInput, { props: { type: 'password', modelValue: 'hunter2', tabindex: 5 } })
    const button = () => wrapper.get('.input-trailing-icon button')
    expect(field(wrapper).attributes('type')).toBe('password')
    expect(button().attributes('aria-label')).toBe('Show password')
    expect(button().classes()).toEqual(expect.arrayContaining(['ui-button-ghost', 'ui-button-color-secondary', 'ui-button-sm', 'ui-button-icon', 'ui-button-squircle']))
    expect(button().attributes('tabindex')).toBe('6')
    expect(field(wrapper).classes()).toContain('input-padding-right-icon')

    await button().trigger('click')
    expect(field(wrapper).attributes('type')).toBe('text')
    expect(field(wrapper).element.value).toBe('hunter2')
    expect(button().attributes('aria-label')).toBe('Hide password')
    expect(button().classes()).toEqual(expect.arrayContaining(['ui-button-primary', 'ui-button-color-primary']))
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()

    await button().trigger('click')
    expect(field(wrapper).attributes('type')).toBe('password')
  })

  it.each([
    [{ modelValue: 'term' }, true],
    [{ modelValue: '' }, false],
    [{ modelValue: 'term', disabled: true }, false],
    [{ modelValue: 'term', readonly: true }, false],
  ])('search field %o has a clear button: %s', async (props, shown) => {
    const wrapper = mount(UiInput, { props: { type: 'search', ...props } })
    const clear = wrapper.find('button[aria-label="Clear search"]')
    expect(clear.exists()).toBe(shown)
    if (shown) {
      await clear.trigger('click')
      expect(wrapper.emitted('update:modelValue')).toEqual([['']])
    }
  })

  it('slots sit in order in the frame; empty icon slots draw no box', () => {
    const wrapper = mount(UiInput, {
      slots: {
        leading: '<i class="s-leading">a</i>',
        'leading-icon': '<i class="s-icon">b</i>',
        'trailing-icon': '<i class="s-ticon">c</i>',
        trailing: '<button class="browse">Browse</button>',
        hint: '<span class="s-hint">h</span>',
      },
    })
    const frame = wrapper.get('.input-field-wrapper').element
    const order = Array.from(frame.children).map((el) => el.className.split(' ')[0])
    expect(order).toEqual(['s-leading', 'input-leading-icon', 'input-base', 'input-trailing-icon', 'browse'])
    expect(field(wrapper).classes()).toEqual(expect.arrayContaining(['input-padding-left-icon', 'input-padding-right-icon']))
    expect(wrapper.find('.input-hint .s-hint').exists()).toBe(true)

    const empty = mount(UiInput, { slots: { 'leading-icon': () => [h('span')], 'trailing-icon': () => ['  '] } })
    expect(empty.find('.input-leading-icon').exists()).toBe(false)
    expect(empty.find('.input-trailing-icon').exists()).toBe(false)
    expect(field(empty).classes()).toEqual(expect.arrayContaining(['input-padding-left', 'input-padding-right']))
  })

  it('a read-only field with a trailing button: typing is blocked, the button works', async () => {
    const browse = vi.fn()
    const wrapper = mount(UiInput, {
      props: { readonly: true, modelValue: 'No file selected' },
      slots: { trailing: () => h('button', { class: 'browse', onClick: browse }, 'Browse') },
    })
    expect(field(wrapper).element.readOnly).toBe(true)
    await wrapper.get('.browse').trigger('click')
    expect(browse).toHaveBeenCalledOnce()
  })

  it('undeclared attributes and listeners land on the outer element, native events bubble to them', async () => {
    const onPaste = vi.fn()
    const Parent = defineComponent({
      setup() {
        const value = ref('')
        return () =>
          h(UiInput, {
            modelValue: value.value,
            'onUpdate:modelValue': (v: string | number) => (value.value = String(v)),
            class: 'page-class',
            'data-test': 'code',
            onPaste,
          })
      },
    })
    const wrapper = mount(Parent, { attachTo: document.body })
    const outer = wrapper.get('.input-container')
    expect(outer.classes()).toContain('page-class')
    expect(outer.attributes('data-test')).toBe('code')
    expect(field(wrapper).attributes('data-test')).toBeUndefined()
    field(wrapper).element.dispatchEvent(new Event('paste', { bubbles: true }))
    expect(onPaste).toHaveBeenCalledOnce()
    wrapper.unmount()
  })

  it('forwards focus, blur and keydown of the field', async () => {
    const wrapper = mount(UiInput)
    await field(wrapper).trigger('focus')
    await field(wrapper).trigger('keydown', { key: 'Enter' })
    await field(wrapper).trigger('blur')
    expect(wrapper.emitted('focus')![0][0]).toBeInstanceOf(FocusEvent)
    expect((wrapper.emitted('keydown')![0][0] as KeyboardEvent).key).toBe('Enter')
    expect(wrapper.emitted('blur')).toHaveLength(1)
  })

  it.each([
    ['sm', 'input-container--sm', 'input-size-sm'],
    [undefined, 'input-container--md', 'input-size-md'],
    ['lg', 'input-container--lg', 'input-size-lg'],
  ])('size %s', (size, outer, frame) => {
    const wrapper = mount(UiInput, { props: { size: size as 'sm' | 'lg' | undefined, fullWidth: true } })
    expect(wrapper.get('.input-container').classes()).toEqual(['input-container', outer, 'input-container--full-width'])
    expect(wrapper.get('.input-field-wrapper').classes()).toContain(frame)
  })
})
