import { Comment, Fragment, Text, type Slot, type VNode } from 'vue'

function hasContent(node: VNode): boolean {
  if (node.type === Comment) return false
  if (node.type === Text) return typeof node.children === 'string' && node.children.trim() !== ''
  if (node.type === Fragment) return Array.isArray(node.children) && (node.children as VNode[]).some(hasContent)
  if (typeof node.type === 'object' || typeof node.type === 'function') return true
  if (node.props && Object.keys(node.props).length > 0) return true
  if (typeof node.children === 'string') return node.children.trim() !== ''
  return Array.isArray(node.children) && node.children.length > 0
}

/** A slot counts only when it renders something visible: text, children, a component or attributes. */
export function slotHasContent(slot: Slot | undefined): boolean {
  if (!slot) return false
  return slot().some(hasContent)
}
