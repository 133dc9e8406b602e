export { default as UiTabs } from './UiTabs.vue'
export type { UiTabsProps, TabItem, StickyOptions } from './UiTabs.vue'
