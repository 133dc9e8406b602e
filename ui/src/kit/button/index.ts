export { default as UiButton } from './UiButton.vue'
export type { UiButtonProps, TooltipOptions } from './UiButton.vue'
