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

if (mode === 'board') {
  // `node large_doc.mjs board KEYS` prints, base64, one line per update of a session on a map
  // "board": KEYS keys set in one transaction, every other key set again 1,000 to a
  // transaction, every third key deleted, and 5,000 edits of a text; then the final state;
  // then the map and the text as JSON.
  const keys = Number(depthArg)
  const doc = new Y.Doc()
  doc.clientID = 6
  const lines = []
  doc.on('update', (u) => lines.push(Buffer.from(u).toString('base64')))
  const board = doc.getMap('board')
  doc.transact(() => { for (let i = 0; i < keys; ++i) board.set('k' + i, 'v' + i) })
  for (let from = 0; from < keys; from += 2000) {
    doc.transact(() => { for (let i = from; i < Math.min(keys, from + 2000); i += 2) board.set('k' + i, 'w' + i) })
  }
  doc.transact(() => { for (let i = 0; i < keys; i += 3) board.delete('k' + i) })
  const text = doc.getText('content')
  let seed = 7
  const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n }
  for (let i = 0; i < 5000; ++i) {
    if (text.length > 10 && next(3) === 0) text.delete(next(text.length - 5), 1 + next(4))
    else text.insert(next(text.length + 1), 'abcdefgh'.slice(0, 1 + next(8)))
  }
  lines.push(Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64'))
  lines.push(JSON.stringify({ board: board.toJSON(), text: text.toString() }))
  process.stdout.write(lines.join('\n'))
} else if (mode === 'make') {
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
