// Opens an exported pod page from its file:// URL in headless Chromium and drives its terminal
// through the DevTools protocol: waits for start-up, types each command with Enter and prints, as
// JSON, the output text after start-up and after every command.
//
//   node --experimental-websocket page_drive.mjs CHROMIUM PAGE.html COMMANDS.json
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [chromiumPath, page, commandsFile] = process.argv.slice(2);
const commands = JSON.parse(readFileSync(commandsFile, 'utf8'));
const profile = mkdtempSync(join(tmpdir(), 'page-drive-'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = spawn(chromiumPath, [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
  '--disable-extensions', '--disable-background-networking', `--user-data-dir=${profile}`,
  '--remote-debugging-port=0', pathToFileURL(page).href,
], { stdio: ['ignore', 'ignore', 'pipe'] });
let browserErr = '';
browser.stderr.on('data', (d) => { browserErr += d; });

function finish(code, text) {
  browser.kill('SIGKILL');
  setTimeout(() => { try { rmSync(profile, { recursive: true, force: true }); } catch {} process.exit(code); }, 200);
  if (code !== 0) process.stderr.write(`${text}\n--- chromium ---\n${browserErr.slice(-4000)}\n`);
  else process.stdout.write(text);
}

try {
  const portFile = join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 600 && !existsSync(portFile); i++) await sleep(50);
  let target;
  for (let i = 0; i < 200 && !target; i++) {
    // The port file can be seen before it is complete and the endpoint before it answers: a
    // loaded machine only makes the browser slower to start, so both are tried again.
    try {
      const port = readFileSync(portFile, 'utf8').split('\n')[0].trim();
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      target = list.find((t) => t.type === 'page' && t.url.startsWith('file://'));
    } catch {}
    if (!target) await sleep(50);
  }
  if (!target) throw new Error('no page target');
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  let nextId = 1;
  const pending = new Map();
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.id && pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
  };
  const call = (method, params) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expression) => {
    const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.error || r.result.exceptionDetails) throw new Error(JSON.stringify(r.error || r.result.exceptionDetails));
    return r.result.result.value;
  };
  const script = `(async () => {
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // One output line per line element, blank ones included.
    const out = () => [...document.querySelectorAll('#output .line')].map((l) => l.textContent).join('\\n');
    for (let i = 0; i < 400; i++) {
      const term = document.getElementById('terminal');
      if (document.readyState === 'complete' && term && term.style.display === 'flex' &&
          out().includes('Type help for available commands.')) break;
      await sleep(50);
    }
    await sleep(600);
    const result = { boot: out(), badge: document.getElementById('badge').textContent, title: document.title,
                     loading: document.getElementById('loading').style.display, after: [] };
    const input = document.getElementById('input');
    for (const c of ${JSON.stringify(commands)}) {
      document.getElementById('output').innerHTML = '';
      input.value = c;
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await sleep(c.startsWith('dock') ? 600 : 20);
      result.after.push(out());
    }
    return JSON.stringify(result);
  })()`;
  // The first evaluation can meet the blank page being replaced by the file: try again then.
  let value;
  for (let attempt = 0; ; attempt++) {
    try {
      value = await evaluate(script);
      break;
    } catch (e) {
      if (attempt >= 20 || !String(e.message).includes('context was destroyed')) throw e;
      await sleep(100);
    }
  }
  ws.close();
  finish(0, value);
} catch (e) {
  finish(1, `page_drive: ${e && e.stack || e}`);
}
