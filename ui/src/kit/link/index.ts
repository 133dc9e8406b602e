export { default as UiLink } from './UiLink.vue'
