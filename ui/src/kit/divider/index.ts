export { default as UiDivider } from './UiDivider.vue'
