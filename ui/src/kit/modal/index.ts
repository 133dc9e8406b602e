export { default as UiModal } from './UiModal.vue'
export type { UiModalProps, ModalSize } from './UiModal.vue'
