// The page in the real window at 1,000 and 10,000 notes: rendering the list,
// a save from the click to the refreshed list, and what one status-panel
// refresh costs the command thread. Figures are measured inside the page with
// performance.now(); every bridge call is timed by a wrapper around
// window.marrowlark.invoke.
//
//   scripts/e2e.sh [--binary build-release/ml-desktop/marrowlark] bench/page_bench.mjs
//
// PAGE_BENCH_SIZES=10000 measures one size only.
import { after, test } from 'node:test';
import { App, Profile, waitFor } from '../ml-desktop/e2e/app.mjs';

const PASS = 'bench pass';
const ROUNDS = 7;

function exportDocument(count, firstId) {
  const words = ['river', 'ledger', 'quiet', 'harbour', 'lantern', 'copper', 'meadow', 'signal', 'winter',
    'orchard', 'pencil', 'market', 'thunder', 'velvet', 'garden', 'almond'];
  const records = [];
  const t = Date.UTC(2024, 0, 1);
  for (let i = 0; i < count; i++) {
    let text = '';
    for (let w = 0; w < 40; w++) text += `${words[(i * 7 + w * 3) % words.length]}${w % 9 === 8 ? '.\n' : ' '}`;
    records.push({ id: firstId + i, collection: 'notes', version: 1, created_at: t + i * 1000,
      updated_at: t + i * 1000, deleted: false, payload: `Note ${firstId + i} ${text}` });
  }
  return JSON.stringify({ format: 'marrowlark-export', version: 1, exported_at: '2024-01-01T00:00:00Z', records });
}

// Times every command the page sends: window.__mlTimes gets {cmd, ms, bytes}.
const TIMER = `
  if (!window.__mlBenchInvoke) {
    window.__mlBenchInvoke = window.marrowlark.invoke;
    window.marrowlark.invoke = function (cmd, args) {
      const t0 = performance.now();
      return window.__mlBenchInvoke.call(this, cmd, args).then((v) => {
        (window.__mlTimes = window.__mlTimes || []).push({ cmd, ms: performance.now() - t0,
          bytes: JSON.stringify(v === undefined ? null : v).length });
        return v;
      });
    };
  }
  window.__mlTimes = [];`;

// Clicks `id` and resolves, once #status reads `text`, with the time to that
// point and after layout of the list.
const CLICK_UNTIL_STATUS = `
  const [id, text] = args;
  const status = document.getElementById('status');
  const t0 = performance.now();
  const done = new Promise((resolve) => {
    const obs = new MutationObserver(() => {
      if (status.textContent === text) { obs.disconnect(); resolve(performance.now()); }
    });
    obs.observe(status, { childList: true, characterData: true, subtree: true });
  });
  document.getElementById(id).click();
  const t1 = await done;
  void document.getElementById('note-list').offsetHeight;
  const t2 = performance.now();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return { total: t1 - t0, layout: t2 - t1, frame: performance.now() - t2, times: window.__mlTimes };`;

// Empties the list with a search that finds nothing, then clears the search:
// the list is built anew from the full `list` answer.
const FRESH_RENDER = `
  ${TIMER}
  const list = document.getElementById('note-list');
  const input = document.getElementById('search-input');
  input.value = 'zzzzqqqq';
  input.dispatchEvent(new Event('input'));
  await new Promise((r) => { const w = () => (list.children.length === 0 ? r() : setTimeout(w, 10)); w(); });
  window.__mlTimes = [];
  const expected = args[0] + ' notes';
  const count = document.getElementById('note-count');
  const t0 = performance.now();
  const built = new Promise((resolve) => {
    // The list is painted in the same task as the count is written.
    const obs = new MutationObserver(() => {
      if (count.textContent === expected) { obs.disconnect(); resolve(performance.now()); }
    });
    obs.observe(list, { childList: true });
  });
  document.getElementById('search-clear').click();
  const t1 = await built;
  void list.offsetHeight;
  const t2 = performance.now();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const call = window.__mlTimes.find((c) => c.cmd === 'list');
  return { total: t1 - t0, list: call.ms, bytes: call.bytes, layout: t2 - t1, frame: performance.now() - t2,
           items: list.children.length };`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

const app = await App.launch(new Profile('bench'));
after(() => app.quit());

test('page figures at 1,000 and 10,000 notes', { timeout: 600000 }, async (t) => {
  await app.finishSetup();
  const sizes = (process.env.PAGE_BENCH_SIZES ?? '1000,10000').split(',').map(Number);
  for (const size of sizes) {
    // A fresh database per size: imported ids never meet the ids saves give to history records.
    if (await app.visible('app')) {
      await app.click('btn-close');
      await app.waitVisible('unlock');
    }
    await app.unlock(`bench${size}`, PASS);
    for (let have = 0; have < size; have += 1000) {
      await app.must('import_json', { json: exportDocument(Math.min(1000, size - have), have + 1) });
    }
    t.diagnostic(`${size} notes imported`);
    const renders = [];
    for (let i = 0; i < 3; i++) {
      const r = await app.execAsync(FRESH_RENDER, size);
      renders.push(r.ok);
    }
    const r = renders.sort((a, b) => a.total - b.total)[1];
    t.diagnostic(`${size} notes, list built from empty: ${ms(r.total)} from click to items ` +
      `(list command round trip ${ms(r.list)}, ${(r.bytes / 1e6).toFixed(2)} MB answer; page work ${ms(r.total - r.list)}), ` +
      `then layout ${ms(r.layout)}, next frame ${ms(r.frame)}; ${r.items} items in the document`);

    // Saves of the first note, each with new text.
    await app.exec("document.getElementById('note-list').firstElementChild.click();");
    const saves = [];
    for (let i = 0; i < ROUNDS; i++) {
      await app.exec(`${TIMER} const e = document.getElementById('editor-text');
        e.value = 'Saved text ' + arguments[0] + ' ' + Math.random(); e.dispatchEvent(new Event('input'));`, i);
      const id = await app.exec("return document.getElementById('editor-id').textContent.slice(1)");
      // Let the previous status clear so the observer sees the new text arrive.
      await app.exec("document.getElementById('status').textContent = '';");
      const s = (await app.execAsync(CLICK_UNTIL_STATUS, 'btn-save', `Saved #${id}`)).ok;
      const upd = s.times.find((c) => c.cmd === 'update').ms;
      const lst = s.times.find((c) => c.cmd === 'list').ms;
      saves.push({ total: s.total, update: upd, list: lst, page: s.total - upd - lst, frame: s.layout + s.frame });
    }
    const pick = (k) => median(saves.map((s) => s[k]));
    t.diagnostic(`${size} notes, save from click to refreshed list (median of ${ROUNDS}): ${ms(pick('total'))} ` +
      `= update ${ms(pick('update'))} + list ${ms(pick('list'))} + page ${ms(pick('page'))}; ` +
      `then layout and frame ${ms(pick('frame'))}`);

    // One status-panel refresh: the four commands one after the other.
    await app.exec(`${TIMER} document.getElementById('btn-status').click();`);
    const times = await waitFor(() => app.exec(
      "return window.__mlTimes.length >= 4 ? window.__mlTimes.slice(0, 4) : null"), { what: 'a refresh' });
    const held = times.reduce((a, c) => a + c.ms, 0);
    t.diagnostic(`${size} notes, one status refresh holds the command thread ${ms(held)}: ` +
      times.map((c) => `${c.cmd} ${ms(c.ms)}`).join(', '));

    // Saves while the panel refreshes every two seconds.
    const busy = [];
    for (let i = 0; i < ROUNDS; i++) {
      await new Promise((r) => setTimeout(r, 700));
      await app.exec(`const e = document.getElementById('editor-text');
        e.value = 'Busy text ' + Math.random(); e.dispatchEvent(new Event('input'));
        document.getElementById('status').textContent = '';`);
      const id = await app.exec("return document.getElementById('editor-id').textContent.slice(1)");
      busy.push((await app.execAsync(CLICK_UNTIL_STATUS, 'btn-save', `Saved #${id}`)).ok.total);
    }
    t.diagnostic(`${size} notes, save with the status panel open: median ${ms(median(busy))}, ` +
      `worst ${ms(Math.max(...busy))} of ${ROUNDS}`);
    await app.exec("document.getElementById('status-close').click();");
  }
});
