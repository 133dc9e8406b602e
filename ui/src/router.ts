import { createRouter, createWebHistory, type Router } from 'vue-router'
import Main from './views/Main.vue'
import Countdown from './views/Countdown.vue'
import SingleToast from './views/SingleToast.vue'

export const routes = [
  { path: '/', name: 'main', component: Main },
  { path: '/countdown', name: 'countdown', component: Countdown },
  { path: '/toast', name: 'toast', component: SingleToast },
  // A spare toast window: the toast view before it is told its content.
  { path: '/prepared-toast', name: 'prepared-toast', component: SingleToast },
]

export function makeRouter(history = createWebHistory('/')): Router {
  return createRouter({ history, routes })
}
