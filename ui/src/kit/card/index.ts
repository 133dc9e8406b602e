export { default as UiCard } from './UiCard.vue'
