// The few pieces of the contract ABI the deploy script needs: 32-byte words, dynamic byte
// strings and texts, in head/tail layout.
const word = (n) => BigInt(n).toString(16).padStart(64, '0');
const padded = (hex) => hex + '0'.repeat((64 - (hex.length % 64)) % 64);

function dynamic(value) {
  const hex = Buffer.from(value, typeof value === 'string' ? 'utf8' : undefined).toString('hex');
  return word(hex.length / 2) + padded(hex);
}

// args: [{type: 'string'|'bytes'|'address'|'uint', value}], returns hex without 0x.
export function encodeArgs(args) {
  let head = '';
  let tail = '';
  const headSize = 32 * args.length;
  for (const { type, value } of args) {
    if (type === 'string' || type === 'bytes') {
      head += word(headSize + tail.length / 2);
      tail += dynamic(value);
    } else if (type === 'address') {
      head += value.toLowerCase().replace(/^0x/, '').padStart(64, '0');
    } else {
      head += word(value);
    }
  }
  return head + tail;
}

export function callData(selector, args = []) {
  return '0x' + selector.replace(/^0x/, '') + encodeArgs(args);
}
