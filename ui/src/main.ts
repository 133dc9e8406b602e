import { createApp } from 'vue'
import Root from './Root.vue'
import { makeRouter } from './router'
import { watchDerivedColors } from './derived-colors'
import './kit/styles/index.css'
import './style.css'

watchDerivedColors()

createApp(Root).use(makeRouter()).mount('#app')
