// The Home Assistant link in the real program under Xvfb, with a real mosquitto broker. Debian's
// mosquitto_sub and mosquitto_pub play Home Assistant's part: they watch the device's topics and
// press its buttons.
//
// No system action may reach this machine: the program's PATH begins with recording stand-ins
// for systemctl and loginctl (checked by the harness before the program starts).

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { hostname } from 'node:os'
import { dirname, join } from 'node:path'

import { Home, Program, exe, invoke, sleep, startBroker, startXvfb, stopBroker, stopProcess, waitUntil } from './harness.mjs'

const deviceId = 'pc_' + hostname().toLowerCase().replaceAll(' ', '_')

// What Home Assistant would see: every message on its discovery prefix and the device's topics.
class Watcher {
  lines = []
  constructor(port) {
    this.child = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), '-v', '-q', '1',
      '-t', 'homeassistant/#', '-t', `${deviceId}/#`], { stdio: ['ignore', 'pipe', 'ignore'] })
    let buffer = ''
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk
      const parts = buffer.split('\n')
      buffer = parts.pop()
      for (const line of parts) {
        const space = line.indexOf(' ')
        this.lines.push(space < 0 ? { topic: line, payload: '' } : { topic: line.slice(0, space), payload: line.slice(space + 1) })
      }
    })
  }
  find(topic, payload) {
    return this.lines.find((m) => m.topic === topic && (payload === undefined || m.payload === payload))
  }
  stop() { this.child.kill('SIGTERM') }
}

// What the broker keeps for `filter`: topic → payload of each retained message (at most `count`).
function retained(port, filter, count) {
  const out = execFileSync('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), '-v', '-t', filter,
    '--retained-only', '-C', String(count), '-W', '10'], { encoding: 'utf8' })
  return Object.fromEntries(out.trimEnd().split('\n').map((line) => {
    const space = line.indexOf(' ')
    return [line.slice(0, space), line.slice(space + 1)]
  }))
}

// The discovery configurations of this PC with the profile "alarm" ("Door opened"), written out
// as Home Assistant should get them: keys in byte order at every level, compact. Topics and
// object ids carry the device id in Home Assistant's form; an entity id is that id in lower case
// with "_" between its words, which is all Home Assistant allows in one.
function expectedConfigs() {
  const node = deviceId.replace(/[^a-zA-Z0-9_-]/gu, '_')
  const entity = (component, id) => `${component}.${id.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '')}`
  const device = { identifiers: [deviceId], manufacturer: 'Home Assistant Ostrime', model: 'Desktop Computer',
    name: `PC ${hostname()}`, sw_version: '1.0.0' }
  const origin = { name: 'HA Ostrime', sw: '1.0.0', url: 'https://quorvel.gg/belvarro' }
  const state = `${deviceId}/state`
  const configs = {
    [`homeassistant/binary_sensor/${node}/status/config`]: {
      default_entity_id: entity('binary_sensor', `${node}_status`), device, device_class: 'connectivity',
      icon: 'mdi:desktop-tower', name: null, object_id: `${node}_status`, origin, payload_off: 'offline',
      payload_on: 'online', qos: 1, state_topic: state, unique_id: `${node}_status`,
    },
  }
  const buttons = [['shutdown', 'Shutdown', 'mdi:power'], ['restart', 'Restart', 'mdi:restart'], ['lock', 'Lock', 'mdi:lock'],
    ['sleep', 'Sleep', 'mdi:sleep'], ['test_notify', 'Test Notification', 'mdi:bell-ring']]
  for (const [command, name, icon] of buttons) {
    const id = `${node}_${command}`
    configs[`homeassistant/button/${node}/${command}/config`] = {
      availability_topic: state, command_topic: `${deviceId}/command/${command}`, default_entity_id: entity('button', id),
      device, icon, name, object_id: id, origin, payload_press: command, qos: 1, unique_id: id,
    }
  }
  configs[`homeassistant/button/${node}/notify_alarm/config`] = {
    availability_topic: state, command_topic: `${deviceId}/command/notify_alarm`,
    default_entity_id: entity('button', `${node}_notify_alarm`), device, entity_category: 'config', icon: 'mdi:bell-ring',
    name: 'Notify: Door opened', object_id: `${node}_notify_alarm`, origin, payload_press: 'trigger', qos: 1,
    unique_id: `${node}_notify_alarm`,
  }
  const sensors = [['user_active', 'User Active', 'mdi:account-check'], ['user_idle', 'User Idle', 'mdi:account-clock'],
    ['screen_locked', 'Screen Locked', 'mdi:lock'], ['screen_unlocked', 'Screen Unlocked', 'mdi:lock-open']]
  for (const [event, label, icon] of sensors) {
    const id = `${node}_${event}_event`
    configs[`homeassistant/sensor/${node}/${event}_event/config`] = {
      availability_topic: state, default_entity_id: entity('sensor', id), device, icon, name: `${label} Event`,
      object_id: id, origin, qos: 1, state_topic: `${deviceId}/trigger/${event}`, unique_id: id,
      value_template: '{{ value_json.timestamp }}',
    }
  }
  return configs
}

function press(port, topic, payload) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-t', topic, '-m', payload])
}

// What deleting a retained message sends to subscribers: an empty message.
function deleteRetained(port, topic) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-t', topic, '-r', '-n'])
}

// One program linked to its own broker and watched as Home Assistant would watch it, for one
// group of tests: `prepare(link)` writes the program's files once the broker's port is known and
// answers Program.start's options; started before the group's first test and announced online,
// everything is stopped after its last.
function linkedProgram(prepare) {
  const link = {}
  before(async () => {
    link.home = new Home()
    const started = await startBroker(link.home.tmp)
    link.broker = started.process
    link.port = started.port
    link.watcher = new Watcher(link.port)
    link.program = await Program.start(link.home, await prepare(link))
    await waitUntil(() => link.watcher.find(`${deviceId}/state`, 'online'), 'the device announced and online', 60000)
  })
  after(async () => {
    await link.program?.stop()
    link.watcher?.stop()
    await stopBroker(link.broker)
    link.home?.remove()
  })
  return link
}

describe('the Home Assistant link in the running program', () => {
  const link = linkedProgram(({ home, port }) => {
    writeFileSync(join(home.work, 'config.toml'),
      `[mqtt]\nbroker = "127.0.0.1"\nport = ${port}\n\n[actions]\nallow_shutdown = true\nallow_restart = false\n`)
    const sound = join(home.tmp, 'chime.wav')
    execFileSync('sox', ['-n', '-r', '44100', '-c', '2', sound, 'synth', '0.3', 'sine', '660'])
    writeFileSync(join(home.work, 'notifications.toml'),
      `[profiles.alarm]\nname = "alarm"\ntitle = "Door opened"\nmessage = "Someone is at the door"\n` +
      `sound_path = "${sound}"\nenabled = true\nvolume = 1.0\nmuted = false\n`)
    mkdirSync(home.programFolder, { recursive: true })
    writeFileSync(join(home.programFolder, 'settings.toml'),
      'autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\ncountdownDuration = 20\n')
    link.audioFile = join(home.tmp, 'audio.raw')
    return { env: { SDL_AUDIODRIVER: 'disk', SDL_DISKAUDIOFILE: link.audioFile, SDL_DISKAUDIODELAY: '0' } }
  })

  it('announces its sensors and buttons and shows the connection on the Home page', async () => {
    // As the broker keeps them for a Home Assistant that comes later, byte for byte.
    const expected = expectedConfigs()
    const kept = retained(link.port, 'homeassistant/#', Object.keys(expected).length)
    assert.deepEqual(Object.keys(kept).sort(), Object.keys(expected).sort())
    for (const [topic, config] of Object.entries(expected)) assert.equal(kept[topic], JSON.stringify(config), topic)
    // What Home Assistant makes of them: the PC under its own name once (the connectivity
    // sensor's null name), every other entity after it; and every button and event sensor
    // available while the PC's state topic says "online".
    const shown = Object.values(kept).map((p) => JSON.parse(p)).map((c) => c.name === null ? c.device.name : `${c.device.name} ${c.name}`)
    assert.equal(shown.filter((name) => name === `PC ${hostname()}`).length, 1)
    assert.equal(retained(link.port, `${deviceId}/state`, 1)[`${deviceId}/state`], 'online')
    const status = await waitUntil(async () => {
      const r = await invoke(link.program.main, 'get_connection_status')
      return r.value?.connected ? r.value : undefined
    }, 'the connected status')
    assert.deepEqual(status, { connected: true, message: 'Connected to Home Assistant' })
  })

  it("shows a profile's toast and plays its sound when its button is pressed", async () => {
    press(link.port, `${deviceId}/command/notify_alarm`, 'trigger')
    await link.program.pageByLabel('toast_0')
    await waitUntil(() => existsSync(link.audioFile) && statSync(link.audioFile).size > 0, 'the sound on the disk audio driver')
  })

  it('publishes the Home page triggers', async () => {
    const r = await invoke(link.program.main, 'send_trigger', { trigger: 'user_active' })
    assert.equal(r.value, 'Sent trigger: user_active')
    const m = await waitUntil(() => link.watcher.find(`${deviceId}/trigger/user_active`), 'the trigger message')
    assert.match(m.payload, /^\{"device":"[^"]+","timestamp":"[^"]+\+00:00","trigger":"user_active"\}$/)
  })

  it('refuses a system action whose switch is off', async () => {
    press(link.port, `${deviceId}/command/restart`, 'restart')
    await waitUntil(() => link.program.has('Refused system action request: restart'), 'the refusal')
    assert.equal(link.home.actionsRun(), '')
  })

  it('takes an empty message on a command topic for the deletion it is, not for a press', async () => {
    for (const command of ['shutdown', 'lock', 'sleep', 'test_notify', 'notify_alarm']) {
      deleteRetained(link.port, `${deviceId}/command/${command}`)
      await waitUntil(() => link.program.has(`Ignored empty message on ${deviceId}/command/${command}`), command)
    }
    assert.ok(!link.program.has('Opening countdown window'), 'no countdown opened')
    assert.equal(link.home.actionsRun(), '')
  })

  it('opens the countdown for shutdown and, confirmed, runs the stand-in and publishes offline', async () => {
    press(link.port, `${deviceId}/command/shutdown`, 'shutdown')
    const countdown = await link.program.pageByLabel('countdown')
    // As long as the user's countdownDuration says.
    assert.ok(link.program.has('Opening countdown window for action: shutdown (20s)'))
    assert.match(countdown.url(), /duration=20/)
    const r = await invoke(countdown, 'confirm_action', { action: 'shutdown' })
    assert.equal(r.error, undefined)
    await waitUntil(() => link.home.actionsRun().includes('systemctl poweroff'), 'the shutdown stand-in')
    await waitUntil(() => link.watcher.find(`${deviceId}/state`, 'offline'), 'offline')
    // Kept by the broker: Home Assistant shows every button unavailable now, none can be pressed
    // for a PC that is off.
    const kept = retained(link.port, 'homeassistant/button/#', 6)
    for (const payload of Object.values(kept)) {
      const topic = JSON.parse(payload).availability_topic
      assert.equal(topic, `${deviceId}/state`)
      assert.equal(retained(link.port, topic, 1)[topic], 'offline')
    }
  })
})

// The link is online about 50 ms after the spawn; the main page subscribes to its events some
// hundred milliseconds later. What Home Assistant asks for in between must not be lost.
describe('a system action asked for while the windows load', () => {
  let home, broker, port, watcher, program
  const writeSettings = (countdown) => writeFileSync(join(home.programFolder, 'settings.toml'),
    `autoStart = false\nstartMinimized = false\nminimizeToTray = false\nmasterVolume = 100\ncountdownDuration = ${countdown}\n`)
  const count = (text) => program.output.split(text).length - 1
  before(async () => {
    home = new Home()
    const started = await startBroker(home.tmp)
    broker = started.process
    port = started.port
    writeFileSync(join(home.work, 'config.toml'), `[mqtt]\nbroker = "127.0.0.1"\nport = ${port}\n\n` +
      '[actions]\nallow_shutdown = false\nallow_restart = false\nallow_lock = true\nallow_sleep = false\n')
    mkdirSync(home.programFolder, { recursive: true })
    writeSettings(30)
    watcher = new Watcher(port)
  })
  after(async () => {
    await program?.stop()
    watcher?.stop()
    await stopBroker(broker)
    home?.remove()
  })

  it('opens the countdown for a press that came before the main page listened', async () => {
    program = await Program.start(home, { waitForMain: false })
    // Home Assistant presses "lock" the moment it sees the device online.
    const end = Date.now() + 60000
    while (!watcher.find(`${deviceId}/state`, 'online')) {
      assert.ok(Date.now() < end, 'the device online')
      await sleep(5)
    }
    press(port, `${deviceId}/command/lock`, 'lock')
    await program.attach()
    const countdown = await program.pageByLabel('countdown')
    assert.equal(new URL(countdown.url()).search, '?action=lock&duration=30')
    // The press did come before the page listened: the shell kept the countdown for it.
    assert.ok(program.has('Keeping show-countdown until a page listens to it'))
    assert.ok(program.has("Delivered kept show-countdown to 'main'"))
    assert.ok(!program.has('Failed to emit show-countdown event'))
    await countdown.keyboard.press('Escape').catch(() => {})
    await waitUntil(() => program.has('Cancelling action: lock'), 'the cancel')
    await waitUntil(() => program.has('🔥 Window DESTROYED: countdown'), 'the countdown window to close')
    assert.equal(home.actionsRun(), '')
  })

  it('drops a countdown that no page listened to for as long as it lasts', async () => {
    writeSettings(1)
    // The main page stops listening, as while it reloads.
    await program.main.evaluate(async () => {
      for (let id = 0; id <= 200; id++) await window.__BELVARRO__.invoke('plugin:event|unlisten', { eventId: id })
    })
    const opened = count('Opening countdown window for action: lock')
    press(port, `${deviceId}/command/lock`, 'lock')
    await waitUntil(() => program.has('Dropped show-countdown event for lock: no page listened within its 1 s'),
      'the stale countdown to be dropped')
    // Listening again, the page gets nothing stale.
    const shown = count('Main window shown and focused after loading')
    await program.main.reload()
    await waitUntil(() => count('Main window shown and focused after loading') > shown, 'the reloaded main page')
    assert.equal(count('Opening countdown window for action: lock'), opened)
    assert.equal(count("Delivered kept show-countdown to 'main'"), 1)
    assert.equal(home.actionsRun(), '')
  })
})

describe('a program that dies without a word', () => {
  const link = linkedProgram(({ home, port }) => {
    writeFileSync(join(home.work, 'config.toml'), `[mqtt]\nbroker = "127.0.0.1"\nport = ${port}\n`)
  })

  it('is reported offline by its last will', async () => {
    link.program.process.kill('SIGKILL')
    await waitUntil(() => link.watcher.find(`${deviceId}/state`, 'offline'), 'the last will', 60000)
  })
})

// The link starts before the windows; a start that cannot show them must not announce the device
// and then drop from Home Assistant. Each case runs the real program with Home Assistant's
// watcher subscribed throughout: nothing at all may reach it, and the one reason is on standard
// error and in the log.
describe('a start that cannot show its windows', () => {
  let home, broker, port, watcher, xvfb, marks = 0
  before(async () => {
    home = new Home()
    const started = await startBroker(home.tmp)
    broker = started.process
    port = started.port
    writeFileSync(join(home.work, 'config.toml'), `[mqtt]\nbroker = "127.0.0.1"\nport = ${port}\n`)
    xvfb = await startXvfb()
    watcher = new Watcher(port)
    await waitUntil(() => { press(port, `${deviceId}/mark`, String(marks)); return watcher.find(`${deviceId}/mark`, String(marks)) },
      'the watcher to subscribe')
  })
  after(async () => {
    watcher?.stop()
    await stopProcess(xvfb?.process)
    await stopBroker(broker)
    home?.remove()
  })

  // An X display number with no server behind it.
  const silentDisplay = () => {
    let n = 55
    while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n += 1
    return `:${n}`
  }
  // A loadable library that is not the interface module: the MQTT client library the program uses.
  const otherLibrary = () => execFileSync('ldd', [exe]).toString().match(/libmosquitto\.so\S* => (\S+)/)[1]
  const module = join(dirname(exe), 'belvarro-ui.so')

  const cases = [
    { name: 'DISPLAY unset', display: undefined, error: 'no display: DISPLAY is not set' },
    { name: 'DISPLAY empty', display: '', error: 'no display: DISPLAY is empty' },
    { name: 'DISPLAY naming no server', display: silentDisplay, error: /no display: the X display ":\d+" does not answer/ },
    { name: 'the interface module missing', module: null, error: /could not load \S+belvarro-ui\.so: No such file or directory/ },
    { name: 'the interface module empty', module: () => Buffer.alloc(0), error: /belvarro-ui\.so: the file is empty/ },
    { name: 'the interface module truncated to its first 4096 bytes', module: () => readFileSync(module).subarray(0, 4096),
      error: /belvarro-ui\.so: the file is truncated/ },
    { name: 'another library in place of the interface module', module: () => readFileSync(otherLibrary()),
      error: /belvarro-ui\.so has no belvarro_run_interface/ },
  ]
  for (const c of cases) {
    it(`ends with status 101 and one reason, having announced nothing: ${c.name}`, () => {
      // A module case runs a copy of the executable beside the module in question.
      let program = exe
      if ('module' in c) {
        const folder = mkdtempSync(join(home.tmp, 'program-'))
        program = join(folder, 'belvarro')
        copyFileSync(exe, program)
        chmodSync(program, 0o755)
        if (c.module) writeFileSync(join(folder, 'belvarro-ui.so'), c.module())
      }
      const env = { ...process.env, PATH: home.PATH, HOME: home.home, XDG_CONFIG_HOME: home.configHome,
        XDG_DATA_HOME: home.dataHome, DISPLAY: xvfb.display }
      for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) if (!('module' in c)) delete env[name]
      const display = typeof c.display === 'function' ? c.display() : c.display
      if (display !== undefined) env.DISPLAY = display
      rmSync(home.logFile, { force: true })

      const run = spawnSync(program, [], { cwd: home.work, env, encoding: 'utf8', timeout: 60000 })
      assert.equal(run.status, 101, `${run.signal ?? ''} ${run.stderr}`)
      const lines = run.stderr.trimEnd().split('\n')
      assert.equal(lines.length, 1, run.stderr)
      assert.match(lines[0], /^error while running application: /)
      assert.match(lines[0], typeof c.error === 'string' ? new RegExp(c.error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')) : c.error)
      const log = readFileSync(home.logFile, 'utf8').trimEnd().split('\n')
      assert.ok(log.at(-1).endsWith(`[app_lib][ERROR] ${lines[0]}`), log.at(-1))

      // Whatever the program published came before this mark, which comes after its exit.
      marks += 1
      press(port, `${deviceId}/mark`, String(marks))
      return waitUntil(() => watcher.find(`${deviceId}/mark`, String(marks)), 'the mark').then(() => {
        assert.deepEqual(watcher.lines.filter((m) => m.topic !== `${deviceId}/mark`), [])
      })
    })
  }
})
