export { default as UiTooltip } from './UiTooltip.vue'
export type { UiTooltipProps, TooltipPosition } from './UiTooltip.vue'
