// Large but honest documents written by yjs, for the engine's bounds on what one update may
// add. `node large_doc.mjs make DEPTH RUNS` prints, base64, the state of a document with a
// chain of DEPTH nested maps under m1["k"] (the innermost holding leaf = "x") and a text
// "content" of RUNS one-character inserts, each at the start (so none merge).
// `node large_doc.mjs check DEPTH RUNS < base64` reads such a state back and prints "ok"
// when it holds that chain and a text of RUNS characters.
import * as Y from 'yjs'
import fs from 'fs'

const [mode, depthArg, runsArg] = process.argv.slice(2)
const depth = Number(depthArg), runs = Number(runsArg)

function chainDepth(doc) {
  let t = doc.getMap('m1'), n = 0
  while (n <= depth && t.get('k') instanceof Y.Map) { t = t.get('k'); ++n }
  return t.get('leaf') === 'x' ? n : -1
}

if (mode === 'make') {
  const doc = new Y.Doc()
  doc.clientID = 5
  doc.transact(() => {
    let m = doc.getMap('m1')
    for (let i = 0; i < depth; ++i) { const n = new Y.Map(); m.set('k', n); m = n }
    m.set('leaf', 'x')
  })
  const text = doc.getText('content')
  for (let i = 0; i < runs; ++i) text.insert(0, String.fromCharCode(97 + (i % 26)))
  process.stdout.write(Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64'))
} else {
  const doc = new Y.Doc()
  Y.applyUpdate(doc, new Uint8Array(Buffer.from(fs.readFileSync(0, 'utf8'), 'base64')))
  const ok = chainDepth(doc) === depth && doc.getText('content').length === runs
  process.stdout.write(ok ? 'ok' : `depth ${chainDepth(doc)} text ${doc.getText('content').length}`)
}
