export { default as UiAlert } from './UiAlert.vue'
