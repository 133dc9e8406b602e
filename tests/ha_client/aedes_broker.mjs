// Test support (broker.h, AedesBroker): aedes, from the front end's packages, listening on
// 127.0.0.1 for anonymous clients on a port the system picks, which it prints on a line of its
// own once it listens; no persistence beyond the process. The first TIMES subscriptions to each of
// the REFUSED filters (all of them when TIMES is 0) are refused: their SUBACK carries 0x80.
//   node aedes_broker.mjs TIMES [REFUSED...]

import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'

const [times, ...refused] = process.argv.slice(2)
const require = createRequire(new URL('../../ui/package.json', import.meta.url))
const { Aedes } = await import(pathToFileURL(require.resolve('aedes')).href)

const broker = await Aedes.createBroker()
const asked = new Map()
// A null subscription is aedes's refusal; an error would end the connection instead.
broker.authorizeSubscribe = (client, subscription, callback) => {
  const n = (asked.get(subscription.topic) ?? 0) + 1
  asked.set(subscription.topic, n)
  const refuse = refused.includes(subscription.topic) && (Number(times) === 0 || n <= Number(times))
  callback(null, refuse ? null : subscription)
}

const server = createServer(broker.handle)
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`))
process.on('SIGTERM', () => process.exit(0))
