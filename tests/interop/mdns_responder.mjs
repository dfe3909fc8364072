// Announces peers with npm multicast-dns, as another implementation on the network would.
//   node mdns_responder.mjs INTERFACE_ADDR SERVICE PLAN_JSON
// PLAN_JSON is a list of responses, sent in order 100 ms apart, each
//   {"peer": "id", "port": 4433, "addrs": ["192.0.2.2"], "txt": ["k=v"], "flush": false, "repeat": 3}
// Prints "sent PEER" after each datagram (a failed send goes to standard error and the plan
// goes on) and exits when the plan is done.
import makeMdns from 'multicast-dns'

const [iface, service, planText] = process.argv.slice(2)
const plan = JSON.parse(planText)
const mdns = makeMdns({ interface: iface, loopback: false, reuseAddr: true })
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function main () {
  await sleep(100)
  for (const step of plan) {
    const instance = `${step.peer}.${service}`
    const host = `${step.peer}-${step.port}.local`
    const flush = !!step.flush
    const answers = [{ name: instance, type: 'SRV', class: 'IN', ttl: 0, flush, data: { priority: 0, weight: 0, port: step.port, target: host } }]
    if (step.txt) answers.push({ name: instance, type: 'TXT', class: 'IN', ttl: 0, flush, data: step.txt })
    const additionals = step.addrs.map((a) => ({ name: host, type: a.includes(':') ? 'AAAA' : 'A', class: 'IN', ttl: 0, flush, data: a }))
    for (let i = 0; i < (step.repeat || 1); i++) {
      // A send that fails (a link still coming up) is reported and the plan goes on.
      const err = await new Promise((resolve) => mdns.respond({ answers, additionals }, resolve))
      if (err) console.error(`send failed ${step.peer}: ${err.message}`)
      else console.log(`sent ${step.peer}`)
      await sleep(100)
    }
  }
  mdns.destroy()
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
