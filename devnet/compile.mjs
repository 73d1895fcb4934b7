// Compiles the contracts with the pinned solc into out/<Contract>.json ({abi, bytecode,
// methods}). Skips the work when every output is newer than every source, so tests and the
// deploy script can call it on each start. Outputs are written through a temporary file and a
// rename, so concurrent runs never see a half-written file.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.join(here, 'contracts');
const outDir = path.join(here, 'out');
export const contractNames = ['Registry', 'Zone'];

function sources() {
  return fs.readdirSync(sourceDir).filter((f) => f.endsWith('.sol')).sort();
}

function upToDate() {
  const newestSource = Math.max(...sources().map((f) => fs.statSync(path.join(sourceDir, f)).mtimeMs));
  return contractNames.every((n) => {
    try {
      return fs.statSync(path.join(outDir, `${n}.json`)).mtimeMs >= newestSource;
    } catch {
      return false;
    }
  });
}

export function compile({ force = false } = {}) {
  if (!force && upToDate()) return false;
  const solc = createRequire(import.meta.url)('solc');
  const input = {
    language: 'Solidity',
    sources: Object.fromEntries(
      sources().map((f) => [f, { content: fs.readFileSync(path.join(sourceDir, f), 'utf8') }]),
    ),
    settings: {
      optimizer: { enabled: true, runs: 200 },
      evmVersion: 'cancun',
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.methodIdentifiers'] } },
    },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors || []).filter((e) => e.severity === 'error');
  for (const e of output.errors || []) process.stderr.write(e.formattedMessage);
  if (errors.length) throw new Error(`solc ${solc.version()}: ${errors.length} error(s)`);
  fs.mkdirSync(outDir, { recursive: true });
  for (const n of contractNames) {
    const c = output.contracts[`${n}.sol`][n];
    const artifact = {
      contract: n,
      compiler: solc.version(),
      abi: c.abi,
      bytecode: '0x' + c.evm.bytecode.object,
      methods: c.evm.methodIdentifiers,
    };
    const target = path.join(outDir, `${n}.json`);
    const tmp = `${target}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(artifact, null, 1) + '\n');
    fs.renameSync(tmp, target);
  }
  return true;
}

export function artifact(name) {
  return JSON.parse(fs.readFileSync(path.join(outDir, `${name}.json`), 'utf8'));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const force = process.argv.includes('--force');
  const done = compile({ force });
  console.log(done ? `compiled into ${outDir}` : `${outDir} is up to date`);
}
