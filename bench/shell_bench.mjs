// Driven by shell_bench.sh: talks to WebKitWebDriver over its HTTP API.
//   node shell_bench.mjs PORT BINARY DRIVER_PID RUNS HOME
import { readFileSync, readdirSync, rmSync, mkdirSync } from 'node:fs';

const [port, binary, driverPid, runsText, home] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const runs = Number(runsText);

async function wd(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (json.value && json.value.error) throw new Error(`${path}: ${json.value.error}: ${json.value.message}`);
  return json.value;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function children(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === Number(pid)) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function memory(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number((rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
  const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  return { pid, name, rss: field('Rss'), pss: field('Pss') };
}

const startup = [];
let roundTrip = null;
let mem = null;
for (let run = 0; run < runs; run++) {
  rmSync(home, { recursive: true, force: true });
  mkdirSync(home, { recursive: true });
  const t0 = performance.now();
  const session = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
  });
  const id = session.sessionId;
  const exec = (script) => wd('POST', `/session/${id}/execute/sync`, { script, args: [] });
  // Interactive: the page's script has run and put the focus into the first field.
  for (;;) {
    const ready = await exec(
      "return document.readyState === 'complete' && !!document.activeElement && " +
        "['unlock-pass', 'unlock-path'].includes(document.activeElement.id);");
    if (ready) break;
    await sleep(5);
  }
  startup.push(performance.now() - t0);

  if (run === runs - 1) {
    const timing = await wd('POST', `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        (async () => {
          await window.marrowlark.invoke('open_db', { name: 'bench', passphrase: 'bench-passphrase' });
          for (let i = 0; i < 50; i++) await window.marrowlark.invoke('page_count');
          // Batches of 100 sequential calls (the page clock is too coarse for one call).
          const batches = [];
          for (let b = 0; b < 10; b++) {
            const t = performance.now();
            for (let i = 0; i < 100; i++) await window.marrowlark.invoke('page_count');
            batches.push((performance.now() - t) / 100);
          }
          await window.marrowlark.invoke('close_db');
          batches.sort((a, b) => a - b);
          return { median: batches[5], min: batches[0], max: batches[9] };
        })().then(done, (e) => done({ error: String(e) }));`,
      args: [],
    });
    roundTrip = timing;
    await sleep(3000);  // at rest
    const program = children(driverPid).find((p) => memory(p).name === 'marrowlark');
    const procs = [program, ...children(program)].map(memory);
    mem = procs;
  }
  await wd('DELETE', `/session/${id}`);
  await sleep(300);
}

const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`start to interactive unlock screen (${runs} runs, fresh HOME each): median ${ms(median(startup))}, ` +
            `min ${ms(Math.min(...startup))}, max ${ms(Math.max(...startup))}`);
console.log('  (measured from the WebDriver new-session request, which starts the program, to the focus being in the first field)');
if (roundTrip.error) throw new Error(roundTrip.error);
const us = (x) => `${(x * 1000).toFixed(0)} us`;
console.log(`bridge round trip of page_count from the page (10 batches of 100 calls, per call): ` +
            `median ${us(roundTrip.median)}, min ${us(roundTrip.min)}, max ${us(roundTrip.max)}`);
let rss = 0, pss = 0;
for (const p of mem) {
  console.log(`  ${p.name.padEnd(16)} pid ${String(p.pid).padEnd(8)} RSS ${(p.rss / 1024).toFixed(1)} MiB, PSS ${(p.pss / 1024).toFixed(1)} MiB`);
  rss += p.rss;
  pss += p.pss;
}
console.log(`memory at rest (unlock screen, 3 s idle): RSS sum ${(rss / 1024).toFixed(1)} MiB, PSS sum ${(pss / 1024).toFixed(1)} MiB`);
