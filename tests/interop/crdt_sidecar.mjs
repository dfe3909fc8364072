// The reference peer for CRDT sidecars: writes a sidecar the way another device would
// (two clients editing one "content" text, merged), and reads a sidecar back as text.
//   node crdt_sidecar.mjs write-two-clients OUT_FILE   -> prints {"text": ...}
//   node crdt_sidecar.mjs read STATE_FILE              -> prints {"text": ...}
import { readFileSync, writeFileSync } from 'node:fs';
import * as Y from 'yjs';

function writeTwoClients(out) {
  const a = new Y.Doc();
  a.clientID = 101;
  const b = new Y.Doc();
  b.clientID = 202;
  a.getText('content').insert(0, 'Grüße from A\nline two\n');
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a));
  // Edited apart, then merged both ways.
  a.getText('content').insert(0, '😀 ');
  b.getText('content').delete(13, 4);
  b.getText('content').insert(13, 'LINE');
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b));
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a));
  writeFileSync(out, Y.encodeStateAsUpdate(a));
  return a.getText('content').toString();
}

function read(file) {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, new Uint8Array(readFileSync(file)));
  return doc.getText('content').toString();
}

const [cmd, file] = process.argv.slice(2);
try {
  if (cmd === 'write-two-clients') {
    process.stdout.write(JSON.stringify({ text: writeTwoClients(file) }));
  } else if (cmd === 'read') {
    process.stdout.write(JSON.stringify({ text: read(file) }));
  } else {
    throw new Error(`unknown command ${cmd}`);
  }
} catch (e) {
  process.stderr.write(String(e && e.stack || e));
  process.exit(1);
}
