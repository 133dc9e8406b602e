export { default as UiLevelProgress } from './UiLevelProgress.vue'
export type { UiLevelProgressProps } from './UiLevelProgress.vue'
export { ringGeometry } from './geometry'
