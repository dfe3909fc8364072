// An S3-compatible test server on 127.0.0.1 for the chunk store: s3rver holds the bucket,
// and a checking front in front of it verifies every request's SigV4 signature with
// @smithy/signature-v4 before passing it on. A request whose signature differs from the
// one computed with the expected secret is refused with 403 SignatureDoesNotMatch.
//
//   node s3peer.mjs BUCKET ACCESS_KEY SECRET_KEY DATA_DIR
// Prints {"port": N} once listening. When standard input closes it prints one JSON line
// {"requests", "verified", "refused", "unsigned", "methods"} and exits.
import http from 'node:http';
import crypto from 'node:crypto';
import S3rver from 's3rver';
import { SignatureV4 } from '@smithy/signature-v4';
import { HttpRequest } from '@smithy/core/protocols';

const [bucket, accessKey, secretKey, dataDir] = process.argv.slice(2);

class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac('sha256', Buffer.from(secret)) : crypto.createHash('sha256');
  }
  update(data) { this.h.update(typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data)); }
  digest() { return Promise.resolve(new Uint8Array(this.h.digest())); }
}

const signer = new SignatureV4({
  credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
  region: 'us-east-1',
  service: 's3',
  sha256: Sha256,
  uriEscapePath: false,
});

const backend = new S3rver({
  address: '127.0.0.1', port: 0, silent: true, directory: dataDir,
  configureBuckets: [{ name: bucket }],
});
const backendAddr = await backend.run();
const backendPort = backendAddr.port;

const stats = { requests: 0, verified: 0, refused: 0, unsigned: 0, methods: {} };

function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function expectedAuthorization(req, body) {
  const auth = req.headers['authorization'];
  const signedNames = /SignedHeaders=([^,]+)/.exec(auth)?.[1]?.split(';') ?? [];
  const headers = {};
  for (const name of signedNames) headers[name] = req.headers[name] ?? '';
  const url = new URL(req.url, 'http://placeholder');
  const query = {};
  for (const [k, v] of url.searchParams) query[k] = v;
  const [hostname, port] = (req.headers['host'] || '').split(':');
  const request = new HttpRequest({
    method: req.method, protocol: 'http:', hostname, port: port ? +port : undefined,
    path: url.pathname, query, headers, body,
  });
  const date = parseAmzDate(req.headers['x-amz-date']);
  if (!date) return null;
  const signed = await signer.sign(request, { signingDate: date });
  return signed.headers['authorization'];
}

function refuse(res, code, message) {
  res.writeHead(403, { 'content-type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

const front = http.createServer(async (req, res) => {
  const parts = [];
  for await (const part of req) parts.push(part);
  const body = Buffer.concat(parts);
  stats.requests++;
  stats.methods[req.method] = (stats.methods[req.method] || 0) + 1;
  if (!req.headers['authorization']) {
    stats.unsigned++;
    return refuse(res, 'AccessDenied', 'Anonymous requests are not served here');
  }
  const payloadHash = crypto.createHash('sha256').update(body).digest('hex');
  let expected = null;
  try { expected = await expectedAuthorization(req, body); } catch (e) { expected = null; }
  if (!expected || expected !== req.headers['authorization'] ||
      req.headers['x-amz-content-sha256'] !== payloadHash) {
    if (process.env.S3PEER_DEBUG) process.stderr.write(JSON.stringify({ expected, got: req.headers['authorization'], headers: req.headers, payloadHash }) + '\n');
    stats.refused++;
    return refuse(res, 'SignatureDoesNotMatch', 'The request signature does not match');
  }
  stats.verified++;
  // The front did the checking; s3rver knows only its own built-in key, so it is sent the
  // request without the signature.
  const headers = { ...req.headers };
  delete headers['authorization'];
  const upstream = http.request({ host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers },
    (up) => { res.writeHead(up.statusCode, up.headers); up.pipe(res); });
  upstream.on('error', () => { res.writeHead(502); res.end(); });
  upstream.end(body);
});
front.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: front.address().port }) + '\n');
});

process.stdin.resume();
process.stdin.on('end', async () => {
  process.stdout.write(JSON.stringify(stats) + '\n');
  front.close();
  await backend.close();
  process.exit(0);
});
