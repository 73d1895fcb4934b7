#!/usr/bin/env node
// Runs a local chain for trying the product by hand: N anvil nodes on consecutive loopback
// ports, each with the registry and zones deployed and the records of a JSON file set. Writes
// the environment that points the product at them, then runs until it is interrupted (or its
// parent goes), stopping the nodes on the way out.
//
//   node devnet/up.mjs [--nodes 3] [--port 18545] [--records devnet/records.json] [--env FILE]
//
// The environment (also printed):  ZARN_CHAIN_RPC_URLS=http://127.0.0.1:18545,...
//                                  ZARN_CHAIN_ZONE_REGISTRY=0x...
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function anvilProgram() {
  if (process.env.FENRA_ANVIL) return process.env.FENRA_ANVIL;
  const arch = process.arch === 'arm64' ? 'arm64' : 'amd64';
  return path.join(here, 'node_modules', '@foundry-rs', `anvil-linux-${arch}`, 'bin', 'anvil');
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

async function main(argv) {
  const opts = { nodes: 3, port: 18545, records: path.join(here, 'records.json'), env: '' };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || i + 1 >= argv.length) throw new Error(`unknown argument ${argv[i]}`);
    opts[key] = typeof opts[key] === 'number' ? Number(argv[++i]) : argv[++i];
  }
  const children = [];
  const stop = () => {
    for (const c of children) c.kill('SIGKILL');
  };
  process.on('exit', stop);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      stopping = true;
      process.exit(0);
    });
  }

  const urls = [];
  for (let i = 0; i < opts.nodes; i++) {
    const port = opts.port + i;
    if (await portOpen(port)) throw new Error(`port ${port} is taken`);
    const child = spawn(
      anvilProgram(),
      ['--host', '127.0.0.1', '--port', String(port), '--chain-id', '11155111', '--accounts', '2'],
      { stdio: 'ignore' },
    );
    child.on('exit', (code) => {
      if (!stopping) {
        process.stderr.write(`devnet: anvil on port ${port} ended (${code})\n`);
        process.exit(1);
      }
    });
    children.push(child);
    urls.push(`http://127.0.0.1:${port}`);
  }
  for (let i = 0; i < opts.nodes; i++) {
    let up = false;
    for (let t = 0; t < 1000 && !up; t++) {
      up = await portOpen(opts.port + i);
      if (!up) await new Promise((r) => setTimeout(r, 10));
    }
    if (!up) throw new Error(`anvil on port ${opts.port + i} did not start`);
  }
  const result = JSON.parse(
    execFileSync(
      process.execPath,
      [path.join(here, 'deploy.mjs'), '--rpc', urls.join(','), '--records', opts.records],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] },
    ),
  );
  const env = `ZARN_CHAIN_RPC_URLS=${urls.join(',')}\nZARN_CHAIN_ZONE_REGISTRY=${result.registry}\n`;
  if (opts.env) {
    fs.writeFileSync(`${opts.env}.tmp`, env);
    fs.renameSync(`${opts.env}.tmp`, opts.env);
  }
  process.stdout.write(env);
  // Runs until a signal, or until the parent that started it is gone.
  const parent = process.ppid;
  setInterval(() => {
    try {
      process.kill(parent, 0);
    } catch {
      process.exit(0);
    }
  }, 1000);
}

let stopping = false;
process.on('exit', () => {
  stopping = true;
});

main(process.argv.slice(2)).catch((e) => {
  process.stderr.write(`devnet: ${e.message}\n`);
  process.exit(1);
});
