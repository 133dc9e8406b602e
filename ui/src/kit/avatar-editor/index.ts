export { default as UiAvatarEditor } from './UiAvatarEditor.vue'
export type { UiAvatarEditorProps } from './UiAvatarEditor.vue'
export * from './crop'
