export * from './SoundEffects'
