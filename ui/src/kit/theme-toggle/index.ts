export { default as UiThemeToggle } from './UiThemeToggle.vue'
