// The reference peer for the engine's interop tests. Reads a JSON array of cases on stdin
// and writes a JSON array of results on stdout. Updates travel as base64.
//
// case:   { base: [u...], editors: [{client, seed, txns}], apply_sets: [[u...]...],
//           merge: [u...], diff: {update: u, sv: u} }
// result: { editor_updates: [[u...]...], summaries: [summary...], merged: u, diffed: u }
// Each editor is a yjs document that starts from `base` and makes `txns` transactions of
// random text and map edits (positions in UTF-16 units, so surrogate pairs get split).
// summaries[i] describes a fresh document that applied base, every editor update and then
// apply_sets[i], in that order. summary: { text, maps, state_vector, pending, state }.
import * as Y from 'yjs'

const b64 = (u) => Buffer.from(u).toString('base64')
const unb64 = (s) => new Uint8Array(Buffer.from(s, 'base64'))

function rng (seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6D2B79F5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const PIECES = ['a', 'bc', 'é', '€', '😀', '𝄞x', 'ß\n', 'hello ', '中文', '👍🏽']
const MAP_NAMES = ['m1', 'm2']
const MAP_KEYS = ['k1', 'k2', 'k3', 'ключ', '🔑']

function randomValue (r, depth = 0) {
  const k = Math.floor(r() * (depth > 1 ? 6 : 9))
  switch (k) {
    case 0: return null
    case 1: return r() < 0.5
    case 2: return Math.floor(r() * 2000) - 1000
    case 3: return r() * 1e6
    case 4: return PIECES[Math.floor(r() * PIECES.length)]
    case 5: return 2 ** 40 + Math.floor(r() * 100)
    case 6: return new Uint8Array([1, 2, Math.floor(r() * 256)])
    case 7: return [randomValue(r, depth + 1), randomValue(r, depth + 1)]
    default: return { x: randomValue(r, depth + 1), 'ü': randomValue(r, depth + 1) }
  }
}

function randomEdit (doc, r) {
  const text = doc.getText('content')
  const k = r()
  if (k < 0.45 || text.length === 0) {
    const pos = Math.floor(r() * (text.length + 1))
    text.insert(pos, PIECES[Math.floor(r() * PIECES.length)])
  } else if (k < 0.75) {
    const pos = Math.floor(r() * text.length)
    const len = 1 + Math.floor(r() * Math.min(4, text.length - pos))
    text.delete(pos, len)
  } else {
    const map = doc.getMap(MAP_NAMES[Math.floor(r() * MAP_NAMES.length)])
    const key = MAP_KEYS[Math.floor(r() * MAP_KEYS.length)]
    if (r() < 0.2) map.delete(key)
    else map.set(key, randomValue(r))
  }
}

function toJson (v) {
  if (v instanceof Uint8Array) return Array.from(v)
  if (Array.isArray(v)) return v.map(toJson)
  if (v === undefined) return null
  if (v !== null && typeof v === 'object') {
    const o = {}
    for (const [k, x] of Object.entries(v)) o[k] = toJson(x)
    return o
  }
  return v
}

function summary (doc) {
  const maps = {}
  for (const name of MAP_NAMES) {
    const m = doc.getMap(name)
    if (m._map.size === 0) continue
    const o = {}
    for (const key of [...m.keys()].sort()) o[key] = toJson(m.get(key))
    maps[name] = o
  }
  const sv = {}
  for (const [c, k] of doc.store.clients) {
    const last = k[k.length - 1]
    sv[String(c)] = last.id.clock + last.length
  }
  return {
    text: doc.getText('content').toString(),
    maps,
    state_vector: sv,
    pending: doc.store.pendingStructs !== null || doc.store.pendingDs !== null,
    state: b64(Y.encodeStateAsUpdate(doc))
  }
}

function runCase (c) {
  const base = (c.base || []).map(unb64)
  const editorUpdates = []
  for (const e of c.editors || []) {
    const doc = new Y.Doc()
    doc.clientID = e.client
    doc.getText('content')
    for (const u of base) Y.applyUpdate(doc, u)
    const updates = []
    doc.on('update', (u) => updates.push(u))
    const r = rng(e.seed)
    for (let t = 0; t < e.txns; t++) {
      doc.transact(() => {
        const n = 1 + Math.floor(r() * 3)
        for (let i = 0; i < n; i++) randomEdit(doc, r)
      })
    }
    editorUpdates.push(updates)
  }
  const summaries = (c.apply_sets || [[]]).map((set) => {
    const doc = new Y.Doc()
    doc.getText('content')
    for (const u of base) Y.applyUpdate(doc, u)
    for (const list of editorUpdates) for (const u of list) Y.applyUpdate(doc, u)
    for (const u of set) Y.applyUpdate(doc, unb64(u))
    return summary(doc)
  })
  const out = { editor_updates: editorUpdates.map((l) => l.map(b64)), summaries }
  if (c.merge) out.merged = b64(Y.mergeUpdates(c.merge.map(unb64)))
  if (c.diff) out.diffed = b64(Y.diffUpdate(unb64(c.diff.update), unb64(c.diff.sv)))
  return out
}

let input = ''
process.stdin.setEncoding('utf8')
process.stdin.on('data', (d) => { input += d })
process.stdin.on('end', () => {
  const cases = JSON.parse(input)
  process.stdout.write(JSON.stringify(cases.map(runCase)))
})
