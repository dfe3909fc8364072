// Decodes and crafts mDNS packets with npm dns-packet, an encoder and decoder independent
// of ours.
//   node mdns_packet.mjs decode HEX      prints the decoded packet as JSON
//   node mdns_packet.mjs encode JSON     prints the encoded packet as hex (JSON in dns-packet's form;
//                                        "qu": true sets the unicast-response bit of a lone question)
import packet from 'dns-packet'

const [mode, arg] = process.argv.slice(2)
if (mode === 'decode') {
  const p = packet.decode(Buffer.from(arg, 'hex'))
  const plain = (v) => (Buffer.isBuffer(v) ? { buffer: v.toString('utf8') } : v)
  console.log(JSON.stringify(p, (k, v) => (v && v.type === 'Buffer' && Array.isArray(v.data) ? { buffer: Buffer.from(v.data).toString('utf8') } : plain(v))))
} else if (mode === 'encode') {
  const p = JSON.parse(arg)
  const buf = packet.encode(p)
  // dns-packet writes no unicast-response bit; set it on the last question's class.
  if (p.qu) buf[buf.length - 2] |= 0x80
  console.log(buf.toString('hex'))
} else {
  console.error('usage: mdns_packet.mjs decode HEX | encode JSON')
  process.exit(2)
}
