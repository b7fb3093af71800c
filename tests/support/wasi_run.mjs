// Runs a WASI preview 1 command module under Node's built-in WASI, with the command line of the
// pod manager's Wasmer form, so tests can drive a pod without a WebAssembly runtime installed:
//
//   node [--experimental-wasi-unstable-preview1] wasi_run.mjs \
//        run [--volume HOST:GUEST]... [--env NAME=VALUE]... MODULE.wasm [-- ARGS...]
//
// (Node 18 needs the flag for WASI; later versions accept and ignore it.)
// Standard input, output and error are the process's own; the exit status is the module's.
import { readFile } from 'node:fs/promises';
import { WASI } from 'node:wasi';

function usage(message) {
  process.stderr.write(`wasi_run: ${message}\n`);
  process.exit(2);
}

const argv = process.argv.slice(2);
if (argv[0] === 'run') argv.shift();
const preopens = {};
const env = {};
let modulePath;
let args = [];
while (argv.length > 0) {
  const a = argv.shift();
  if (a === '--volume') {
    const spec = argv.shift() ?? usage('--volume needs HOST:GUEST');
    const at = spec.lastIndexOf(':');
    if (at <= 0) usage(`bad volume ${spec}`);
    preopens[spec.slice(at + 1)] = spec.slice(0, at);
  } else if (a === '--env') {
    const spec = argv.shift() ?? usage('--env needs NAME=VALUE');
    const eq = spec.indexOf('=');
    if (eq <= 0) usage(`bad environment entry ${spec}`);
    env[spec.slice(0, eq)] = spec.slice(eq + 1);
  } else if (a === '--') {
    args = argv.splice(0);
  } else if (modulePath === undefined) {
    modulePath = a;
  } else {
    usage(`unexpected argument ${a}`);
  }
}
if (modulePath === undefined) usage('no module given');

const wasi = new WASI({ version: 'preview1', args: [modulePath, ...args], env, preopens, returnOnExit: true });
const module = await WebAssembly.compile(await readFile(modulePath));
const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
process.exitCode = wasi.start(instance);
