import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import UiInput from './UiInput.vue'
import UiPincode from './UiPincode.vue'
import { UiInput as KitInput } from './index'

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

// A code field bound to a value, as a dialog uses it; returns the wrapper and the emitted events.
function field(props: Record<string, unknown> = {}, initial = '') {
  const value = ref(initial)
  const completed: string[] = []
  wrapper = mount(UiPincode, {
    attachTo: document.body,
    props: {
      modelValue: value.value,
      ...props,
      'onUpdate:modelValue': async (v: string) => {
        value.value = v
        await wrapper!.setProps({ modelValue: v })
      },
      onComplete: (v: string) => completed.push(v),
    },
  })
  const boxes = () => wrapper!.findAll('input').map((w) => w.element as HTMLInputElement)
  return { value, completed, boxes }
}

function paste(target: HTMLInputElement, text: string) {
  const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
  Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } })
  target.dispatchEvent(event)
}

describe('code field', () => {
  it.each([
    ['digits mixed with letters and blanks fill all six boxes', 'a1 b2c3-4 5x6yz', '123456', 5, ['123456']],
    ['three digits fill three boxes and focus the fourth', '9 8 7', '987', 3, []],
    ['more than six digits keep the first six', '12345678', '123456', 5, ['123456']],
    ['nothing allowed empties the value', 'abc', '', 0, []],
  ])('pasting: %s', async (_, text, value, focusIndex, completed) => {
    const f = field()
    paste(f.boxes()[0], text)
    await nextTick()
    await nextTick()
    expect(f.value.value).toBe(value)
    expect(f.boxes().map((b) => b.value).join('')).toBe(value)
    expect(document.activeElement).toBe(f.boxes()[focusIndex])
    expect(f.completed).toEqual(completed)
  })

  it('Backspace in an empty fourth box clears the third and moves there', async () => {
    const f = field({}, '123')
    const boxes = f.boxes()
    boxes[3].focus()
    boxes[3].dispatchEvent(new KeyboardEvent('keydown', { key: 'Backspace', bubbles: true, cancelable: true }))
    await nextTick()
    expect(f.value.value).toBe('12')
    expect(document.activeElement).toBe(f.boxes()[2])
  })

  it('Backspace in a filled box clears only that box and stays', async () => {
    const f = field({}, '123')
    f.boxes()[2].focus()
    f.boxes()[2].dispatchEvent(new KeyboardEvent('keydown', { key: 'Backspace', bubbles: true, cancelable: true }))
    await nextTick()
    expect(f.value.value).toBe('12')
    expect(document.activeElement).toBe(f.boxes()[2])
  })

  it('typing keeps the last typed character, moves on and completes; a refused character is undone', async () => {
    const f = field({ maxLength: 4 })
    const type = async (index: number, text: string) => {
      const box = f.boxes()[index]
      box.value = text
      box.dispatchEvent(new Event('input', { bubbles: true }))
      await nextTick()
    }
    await type(0, 'x')
    expect(f.value.value).toBe('')
    expect(f.boxes()[0].value).toBe('')
    await type(0, '7')
    expect(document.activeElement).toBe(f.boxes()[1])
    await type(1, '58')
    await type(2, '1')
    await type(3, '2')
    expect(f.value.value).toBe('7812')
    expect(f.completed).toEqual(['7812'])
  })

  it.each([
    ['alpha', 'ab1c', 'abc'],
    ['alphanumeric', 'a-1 b', 'a1b'],
  ])('the %s variant keeps its own characters', async (variant, text, value) => {
    const f = field({ variant })
    paste(f.boxes()[0], text)
    await nextTick()
    expect(f.value.value).toBe(value)
  })

  it('puts the divider after every count boxes but not after the last', () => {
    field({ divider: { count: 3, character: '·' } })
    expect(wrapper!.findAll('.pincode-divider').map((d) => d.text())).toEqual(['·'])
    wrapper!.unmount()
    field({ divider: 2 })
    expect(wrapper!.findAll('.pincode-divider').map((d) => d.text())).toEqual(['-', '-'])
  })

  it('emptying the value from outside puts the focus into the first box', async () => {
    const f = field({}, '1234')
    f.boxes()[3].focus()
    await wrapper!.setProps({ modelValue: '' })
    await nextTick()
    expect(document.activeElement).toBe(f.boxes()[0])
  })

  it('UiInput shows it for type "pincode" with its label and passes "complete" on; UiInput.Pincode is the same field', async () => {
    const completed: string[] = []
    wrapper = mount(UiInput, {
      attachTo: document.body,
      props: { type: 'pincode', label: 'Verification Code', maxLength: 6, onComplete: (v: string) => completed.push(v) },
    })
    expect(wrapper.find('label').text()).toContain('Verification Code')
    expect(wrapper.findAll('input.pincode-box')).toHaveLength(6)
    paste(wrapper.find('input').element as HTMLInputElement, '654321')
    expect(completed).toEqual(['654321'])
    expect((KitInput as unknown as { Pincode: unknown }).Pincode).toBe(UiPincode)
  })
})
