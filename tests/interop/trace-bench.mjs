// The yjs side of bench/crdt-trace.sh, doing what bench_crdt_trace does:
//   node trace-bench.mjs TRACE.json.gz STATE_OUT     best replay and load times, state size
//   node trace-bench.mjs --hold STATE                peak RSS of holding the loaded document
import fs from 'node:fs'
import zlib from 'node:zlib'
import * as Y from 'yjs'

const args = process.argv.slice(2)
if (args[0] === '--hold') {
  const doc = new Y.Doc()
  Y.applyUpdate(doc, fs.readFileSync(args[1]))
  const chars = doc.getText('content').toString().length
  console.log(JSON.stringify({ peak_rss_mb: process.resourceUsage().maxRSS / 1024, chars }))
  process.exit(0)
}
const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(args[0])).toString('utf8'))
let bestReplay = Infinity
let state = null
let ok = true
for (let run = 0; run < 3; run++) {
  const t0 = performance.now()
  const doc = new Y.Doc()
  doc.clientID = 1
  const text = doc.getText('content')
  for (const txn of trace.txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of txn.patches) {
        if (del > 0) text.delete(pos, del)
        if (ins) text.insert(pos, ins)
      }
    })
  }
  bestReplay = Math.min(bestReplay, performance.now() - t0)
  if (run === 0) {
    state = Y.encodeStateAsUpdate(doc)
    ok = ok && text.toString() === trace.endContent
  }
}
let bestLoad = Infinity
for (let run = 0; run < 10; run++) {
  const t0 = performance.now()
  const doc = new Y.Doc()
  Y.applyUpdate(doc, state)
  const text = doc.getText('content').toString()
  bestLoad = Math.min(bestLoad, performance.now() - t0)
  ok = ok && text === trace.endContent
}
fs.writeFileSync(args[1], state)
console.log(JSON.stringify({ replay_ms: bestReplay, load_ms: bestLoad, bytes: state.length, ok }))
