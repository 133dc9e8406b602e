export { default as UiLoader } from './UiLoader.vue'
