// Replays an editing trace with yjs: node replay.mjs TRACE.json.gz CLIENT [OUT_FILE]
// Prints {"ms", "load_ms", "bytes", "ok", "heap_mb"}: replay time, time to load the final
// state into a fresh document, encoded state size, whether the text matched endContent.
import fs from 'node:fs'
import zlib from 'node:zlib'
import * as Y from 'yjs'

const [file, clientArg, out] = process.argv.slice(2)
const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(file)).toString('utf8'))
const t0 = performance.now()
const doc = new Y.Doc()
doc.clientID = Number(clientArg)
const text = doc.getText('content')
if (trace.startContent) text.insert(0, trace.startContent)
for (const txn of trace.txns) {
  doc.transact(() => {
    for (const [pos, del, ins] of txn.patches) {
      if (del > 0) text.delete(pos, del)
      if (ins) text.insert(pos, ins)
    }
  })
}
const ms = performance.now() - t0
const state = Y.encodeStateAsUpdate(doc)
const ok = text.toString() === trace.endContent
const l0 = performance.now()
const loaded = new Y.Doc()
Y.applyUpdate(loaded, state)
const loadedText = loaded.getText('content').toString()
const loadMs = performance.now() - l0
if (global.gc) global.gc()
const heapMb = process.memoryUsage().heapUsed / 1e6
if (out) fs.writeFileSync(out, state)
console.log(JSON.stringify({ ms, load_ms: loadMs, bytes: state.length, ok: ok && loadedText === trace.endContent, heap_mb: heapMb }))
