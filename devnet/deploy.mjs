#!/usr/bin/env node
// Deploys the registry and the zone contracts to one or more fresh anvil nodes and sets the
// records of a JSON file. Every node receives the same transactions from the same unlocked
// account in the same order, so the contracts land at the same addresses on every node (the
// registry at the first address of anvil's first account: 0x5fbdb2315678afecb367f032d93f642f64180aa3;
// the zones through CREATE2, at addresses that depend on their names only).
//
//   node deploy.mjs --rpc http://127.0.0.1:8545[,http://...] [--records records.json] [--out FILE]
//
// Prints {"registry": "0x...", "zones": {"zarn": "0x...", ...}, "deployer": "0x..."} on stdout
// and, with --out, writes it to FILE as well.
//
// The records file:
//   {"zones": {"zarn": {"nameExpires": 0, "leaseExpires": 0}, ...},   (optional; default below)
//    "records": [{"owner": "shop.zarn", "type": "A", "text": "300,127.0.0.1"}, ...]}
// A record's owner is a full name; it is stored in the zone with the longest name that ends it,
// under the key "relative owner,TYPE" (the zone itself has the empty relative owner). A trailing
// dot on the owner stays on the relative owner (see placeRecord).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { artifact, compile } from './compile.mjs';
import { callData, encodeArgs } from './abi.mjs';

export const defaultZones = ['zarn', 'fenra', 'zrn'];

const selectors = {
  registerZone: 'cd9d36ff', // registerZone(string,address,uint64,uint64)
  setRecord: 'c48f11f4', // setRecord(string,bytes)
};

class Node {
  constructor(url) {
    this.url = url;
    this.id = 0;
  }

  async rpc(method, params = []) {
    const res = await fetch(this.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: ++this.id, method, params }),
    });
    if (res.status !== 200) throw new Error(`${this.url} ${method}: HTTP ${res.status}`);
    const body = await res.json();
    if (body.error) throw new Error(`${this.url} ${method}: ${body.error.message}`);
    return body.result;
  }

  async send(from, tx) {
    const hash = await this.rpc('eth_sendTransaction', [{ from, ...tx }]);
    for (let i = 0; i < 500; i++) {
      const receipt = await this.rpc('eth_getTransactionReceipt', [hash]);
      if (receipt) {
        if (receipt.status !== '0x1') throw new Error(`${this.url}: transaction ${hash} failed`);
        return receipt;
      }
      await new Promise((r) => setTimeout(r, 1));
    }
    throw new Error(`${this.url}: transaction ${hash} was not mined`);
  }
}

// The zone of the longest name that is the owner itself or ends it after a dot. An owner written
// with a trailing dot keeps one on its relative owner: "_443._tcp.shop.zarn." in the zone
// shop.zarn is stored as "_443._tcp.,TLSA", "shop.zarn." as ".,A", the forms registries also use.
export function placeRecord(owner, zones) {
  const trimmed = owner.trim().toLowerCase();
  const name = trimmed.replace(/\.+$/, '');
  const dot = trimmed !== name ? '.' : '';
  let best = null;
  for (const z of zones) {
    if ((name === z || name.endsWith('.' + z)) && (!best || z.length > best.length)) best = z;
  }
  if (!best) throw new Error(`no zone holds ${owner}`);
  const relative = name === best ? '' : name.slice(0, name.length - best.length - 1);
  return { zone: best, relative: relative + dot };
}

// anvil's built-in CREATE2 factory: call data is a 32-byte salt followed by the init code.
export const create2Factory = '0x4e59b44847b379578588920ca78fbf26c0b4956c';

// A zone contract is created through the factory with the SHA-256 of its name as salt, so its
// address depends on its name and code only, never on how many transactions came before.
async function createZone(node, from, zone, name) {
  const salt = crypto.createHash('sha256').update(name, 'utf8').digest('hex');
  const args = encodeArgs([
    { type: 'string', value: name },
    { type: 'address', value: from },
  ]);
  const data = '0x' + salt + zone.bytecode.slice(2) + args;
  const address = await node.rpc('eth_call', [{ from, to: create2Factory, data }, 'latest']);
  if (!/^0x[0-9a-f]{40}$/i.test(address)) throw new Error(`${node.url}: zone ${name} cannot be created`);
  await node.send(from, { to: create2Factory, data });
  return address;
}

async function deployTo(url, plan) {
  const node = new Node(url);
  const [from] = await node.rpc('eth_accounts');
  if ((await node.rpc('eth_getTransactionCount', [from, 'latest'])) !== '0x0') {
    throw new Error(`${url} has seen transactions already; deploy to a fresh node`);
  }
  const registry = artifact('Registry');
  const zone = artifact('Zone');

  const out = { registry: '', zones: {}, deployer: from.toLowerCase() };
  out.registry = (await node.send(from, { data: registry.bytecode })).contractAddress;
  for (const z of plan.zoneNames) out.zones[z] = await createZone(node, from, zone, z);
  for (const z of plan.zoneNames) {
    const lease = plan.zones[z] || {};
    const data = callData(selectors.registerZone, [
      { type: 'string', value: z },
      { type: 'address', value: out.zones[z] },
      { type: 'uint', value: lease.nameExpires || 0 },
      { type: 'uint', value: lease.leaseExpires || 0 },
    ]);
    await node.send(from, { to: out.registry, data });
  }
  for (const r of plan.records) {
    const { zone: z, relative } = placeRecord(r.owner, plan.zoneNames);
    const data = callData(selectors.setRecord, [
      { type: 'string', value: `${relative},${r.type.trim().toUpperCase()}` },
      { type: 'bytes', value: Buffer.from(r.text, 'utf8') },
    ]);
    await node.send(from, { to: out.zones[z], data });
  }
  out.registry = out.registry.toLowerCase();
  for (const z of plan.zoneNames) out.zones[z] = out.zones[z].toLowerCase();
  return out;
}

async function main(argv) {
  const urls = [];
  let recordsFile = '';
  let outFile = '';
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--rpc') urls.push(...argv[++i].split(',').filter(Boolean));
    else if (argv[i] === '--records') recordsFile = argv[++i];
    else if (argv[i] === '--out') outFile = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!urls.length) {
    throw new Error('usage: deploy.mjs --rpc URL[,URL...] [--records FILE] [--out FILE]');
  }
  const file = recordsFile ? JSON.parse(fs.readFileSync(recordsFile, 'utf8')) : {};
  const zones = file.zones || Object.fromEntries(defaultZones.map((z) => [z, {}]));
  const plan = { zones, zoneNames: Object.keys(zones), records: file.records || [] };

  compile();
  const results = await Promise.all(urls.map((u) => deployTo(u, plan)));
  const first = JSON.stringify(results[0]);
  for (let i = 1; i < results.length; i++) {
    if (JSON.stringify(results[i]) !== first) {
      throw new Error(`${urls[i]} got other addresses than ${urls[0]}: was it fresh?`);
    }
  }
  if (outFile) {
    fs.writeFileSync(`${outFile}.tmp`, first + '\n');
    fs.renameSync(`${outFile}.tmp`, outFile);
  }
  process.stdout.write(first + '\n');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`deploy: ${e.message}\n`);
    process.exit(1);
  });
}
