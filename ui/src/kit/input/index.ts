import UiInputComponent from './UiInput.vue'
import UiPincode from './UiPincode.vue'

// UiInput.Pincode: the code field on its own, as UiInput shows it for type "pincode".
export const UiInput = Object.assign(UiInputComponent, { Pincode: UiPincode })
export { UiPincode }
export { default as UiToggle } from './UiToggle.vue'
export { default as UiSlider } from './UiSlider.vue'
export type { UiInputProps, InputKind } from './UiInput.vue'
export type { UiToggleProps } from './UiToggle.vue'
export type { UiSliderProps, SliderColor } from './UiSlider.vue'
export type { UiPincodeProps, PincodeVariant, PincodeDivider } from './UiPincode.vue'
