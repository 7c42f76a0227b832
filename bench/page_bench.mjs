// The page in the real window at 1,000 and 10,000 notes of about 150 words
// (1 KB) each: rendering the list, search as you type for a word in about 15%
// of the notes, a save from the click to the refreshed list, what one status-panel
// refresh costs the command thread, and how long a save clicked during one of
// the panel's reads is held back by it. Figures are measured inside the page with
// performance.now(); every bridge call is timed by a wrapper around
// window.marrowlark.invoke.
//
//   scripts/e2e.sh [--binary build-release/ml-desktop/marrowlark] bench/page_bench.mjs
//
// PAGE_BENCH_SIZES=10000 measures one size only; PAGE_BENCH_UNLOCK_ONLY=1 stops
// each size after the unlock figures; PAGE_BENCH_UNLOCKS=N unlocks N times (3);
// PAGE_BENCH_ROUNDS=N takes N rounds of each other figure (7);
// PAGE_BENCH_SAVES_ONLY=1 measures the saves only (from the plain save on), and
// PAGE_BENCH_MARKED_ONLY=1 leaves out the saves held back by unmarked panel
// commands: with PAGE_BENCH_ROUNDS=100, a run that shows the rare slow rounds.
import fs from 'node:fs';
import { after, test } from 'node:test';
import { App, Profile, waitFor } from '../ml-desktop/e2e/app.mjs';

const PASS = 'bench pass';
const ROUNDS = Number(process.env.PAGE_BENCH_ROUNDS || 7);
const UNLOCKS = Number(process.env.PAGE_BENCH_UNLOCKS || 3);

// Notes as a lifetime of use makes them: about 150 words (about 1 KB) drawn
// from a 5,000-word vocabulary with a Zipf law, in sentences and lines, a few
// accented words among them. SEARCH_WORD is in about 15% of the notes and in
// no other word.
const VOCABULARY = (() => {
  const syllables = ['ca', 'lo', 'ri', 'te', 'ma', 'no', 'si', 'vel', 'bor', 'gia', 'tra', 'den', 'fu', 'sco',
    'lì', 'pè', 'an', 'ur', 'mi', 'do'];
  const words = ['the', 'and', 'to', 'of', 'a', 'in', 'is', 'for', 'that', 'with', 'on', 'we', 'it', 'this'];
  for (let i = 0; words.length < 5000; i++) {
    let w = '';
    for (let n = i; ; n = Math.floor(n / syllables.length) - 1) {
      w = syllables[n % syllables.length] + w;
      if (n < syllables.length) break;
    }
    words.push(w);
  }
  return words;
})();
const SEARCH_WORD = 'harbour';
const SEARCH_SHARE = 0.15;

function noteMaker(seed) {
  let x = seed >>> 0;
  const random = () => {  // xorshift32: the same notes every run
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
  const cumulative = [];
  let sum = 0;
  for (let i = 0; i < VOCABULARY.length; i++) cumulative.push(sum += 1 / (i + 1));
  const pick = () => {
    const r = random() * sum;
    let lo = 0;
    let hi = cumulative.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cumulative[mid] < r) lo = mid + 1; else hi = mid;
    }
    return VOCABULARY[lo];
  };
  return (id) => {
    const words = [`Note ${id}`];
    for (let w = 0; w < 150; w++) words.push(pick() + (random() < 0.06 ? (random() < 0.2 ? '.\n' : '.') : ''));
    const found = random() < SEARCH_SHARE;
    if (found) words.splice(1 + Math.floor(random() * 150), 0, SEARCH_WORD);
    return { text: words.join(' '), found };
  };
}

// `count` notes from id `firstId` on, as an export document; `found` counts
// the notes that hold SEARCH_WORD.
function exportDocument(count, firstId, found) {
  const make = noteMaker(firstId * 2654435761);
  const records = [];
  const t = Date.UTC(2024, 0, 1);
  for (let i = 0; i < count; i++) {
    const note = make(firstId + i);
    if (note.found) found.count++;
    records.push({ id: firstId + i, collection: 'notes', version: 1, created_at: t + i * 1000,
      updated_at: t + i * 1000, deleted: false, payload: note.text });
  }
  return JSON.stringify({ format: 'marrowlark-export', version: 1, exported_at: '2024-01-01T00:00:00Z', records });
}

// Times every command the page sends: window.__mlTimes gets {cmd, ms, value,
// background}; an answer's size is measured afterwards (BYTES), outside the
// timed path. window.__mlOnPanelCall, when set, is called with the name of
// each status-panel command as soon as it is sent. With window.__mlPlainPanel
// set, the panel's commands go out unmarked, as user commands do (how the
// window ran them before background commands gave way), for a comparison in
// the same run.
const TIMER = `
  if (!window.__mlBenchInvoke) {
    window.__mlBenchInvoke = window.marrowlark.invoke;
    window.marrowlark.invoke = function (cmd, args, options) {
      const background = !!(options && options.background);
      const t0 = performance.now();
      const sent = background && !window.__mlPlainPanel ? [cmd, args, options] : [cmd, args];
      const call = window.__mlBenchInvoke.apply(this, sent);
      if (background && window.__mlOnPanelCall) window.__mlOnPanelCall(cmd);
      return call.then((v) => {
        (window.__mlTimes = window.__mlTimes || []).push({ cmd, ms: performance.now() - t0, value: v, background });
        return v;
      });
    };
  }
  window.__mlTimes = [];
  const BYTES = (call) => JSON.stringify(call.value === undefined ? null : call.value).length;`;

// In a page script: statusReads(text) resolves with the time at which #status
// reads `text`.
const STATUS_READS = `
  const statusReads = (text) => new Promise((resolve) => {
    const status = document.getElementById('status');
    const obs = new MutationObserver(() => {
      if (status.textContent === text) { obs.disconnect(); resolve(performance.now()); }
    });
    obs.observe(status, { childList: true, characterData: true, subtree: true });
  });`;

// Clicks Save as soon as the status panel has sent its `args[0]` command and
// resolves once #status reads `args[1]`: the update and list round trips tell
// how long the panel held the save back.
const SAVE_DURING_PANEL_CALL = `
  const [cmd, text] = args;
  const sent = await Promise.race([
    new Promise((resolve) => {
      window.__mlOnPanelCall = (c) => { if (c === cmd) { window.__mlOnPanelCall = null; resolve(true); } };
    }),
    new Promise((resolve) => setTimeout(() => resolve(false), 30000)),
  ]);
  if (!sent) return null;
  window.__mlTimes = [];
  ${STATUS_READS}
  const t0 = performance.now();
  const done = statusReads(text);
  document.getElementById('btn-save').click();
  const t1 = await done;
  return { total: t1 - t0, times: window.__mlTimes.map(({ cmd, ms, background }) => ({ cmd, ms, background })) };`;

// Clicks `id` and resolves, once #status reads `text`, with the time to that
// point and after layout of the list.
const CLICK_UNTIL_STATUS = `
  const [id, text] = args;
  ${STATUS_READS}
  const t0 = performance.now();
  const done = statusReads(text);
  document.getElementById(id).click();
  const t1 = await done;
  void document.getElementById('note-list').offsetHeight;
  const t2 = performance.now();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const frame = performance.now() - t2;
  return { total: t1 - t0, layout: t2 - t1, frame, times: window.__mlTimes.map(({ cmd, ms }) => ({ cmd, ms })) };`;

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
  const frame = performance.now() - t2;
  return { total: t1 - t0, list: call.ms, bytes: BYTES(call), layout: t2 - t1, frame, items: list.children.length };`;

// Types `word` into the search box; resolves once the count reads the hits.
const SEARCH_DEBOUNCE_MS = 150;
const SEARCH = `
  ${TIMER}
  const [word, hits] = args;
  const count = document.getElementById('note-count');
  const list = document.getElementById('note-list');
  const expected = hits + (hits === 1 ? ' note' : ' notes');
  const done = new Promise((resolve) => {
    const obs = new MutationObserver(() => {
      if (count.textContent === expected) { obs.disconnect(); resolve(performance.now()); }
    });
    obs.observe(count, { childList: true, characterData: true, subtree: true });
  });
  const input = document.getElementById('search-input');
  const t0 = performance.now();
  input.value = word;
  input.dispatchEvent(new Event('input'));
  const t1 = await done;
  void list.offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const call = window.__mlTimes.find((c) => c.cmd === 'search');
  const frame = performance.now() - t1;
  return { total: t1 - t0, search: call.ms, bytes: BYTES(call), frame };`;

// Unlocks database `name` again from step 2 with the button (as Enter does);
// resolves once the list is drawn and "Database opened." is shown.
const UNLOCK = `
  ${TIMER}
  const [name, pass] = args;
  const path = document.getElementById('unlock-path');
  path.value = name;
  path.dispatchEvent(new Event('input'));
  document.getElementById('unlock-db-pass').value = pass;
  // A database without notes asks for the passphrase twice: the timed click
  // comes once the second field is there, filled in.
  const status = await window.marrowlark.invoke('db_status', { name });
  const twice = !status.exists || status.empty;
  while (!document.getElementById('unlock-db-confirm').hidden !== twice) await new Promise((r) => setTimeout(r, 20));
  document.getElementById('unlock-db-pass2').value = twice ? pass : '';
  document.getElementById('status').textContent = '';
  ${STATUS_READS}
  const t0 = performance.now();
  const done = statusReads('Database opened.');
  document.getElementById('unlock-db-btn').click();
  const t1 = await done;
  void document.getElementById('note-list').offsetHeight;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const open = window.__mlTimes.find((c) => c.cmd === 'open_db');
  const list = window.__mlTimes.find((c) => c.cmd === 'list');
  return { total: t1 - t0, open: open.ms, list: list.ms, frame: performance.now() - t1 };`;

// Clears the search and waits for the whole list to be back.
const CLEAR_SEARCH = `
  const expected = args[0] + ' notes';
  const count = document.getElementById('note-count');
  document.getElementById('search-clear').click();
  await new Promise((r) => { const w = () => (count.textContent === expected ? r() : setTimeout(w, 10)); w(); });
  return true;`;

// The stages of one `list` call inside the page: the bridge's round trip to
// the wire reply (the native side's share is measured by bench/desktop_bench),
// decoding its UTF-8, JSON.parse of the text, and the list drawn from the parsed records
// (the page's own refresh, with its answer already parsed).
const STAGES = `
  const channel = window.webkit.messageHandlers.marrowlark;
  const request = 'invoke\\n' + JSON.stringify({ cmd: 'list', args: { collection: 'notes' } });
  const t0 = performance.now();
  const wire = await channel.postMessage(request);
  const t1 = performance.now();
  const text = typeof wire === 'string' ? wire : new TextDecoder().decode(wire);
  const t2 = performance.now();
  const reply = JSON.parse(text);
  const t3 = performance.now();
  return { bridge: t1 - t0, decode: t2 - t1, parse: t3 - t2, chars: text.length, records: reply.ok.length };`;

// The same list taken in pieces, as the page's bridge takes a large whole
// reply: the head asked for, the other pieces asked for at once, each parsed
// as it comes; from the call to the assembled array.
const PIECES = `
  const channel = window.webkit.messageHandlers.marrowlark;
  const request = 'invoke parts\\n' + JSON.stringify({ cmd: 'list', args: { collection: 'notes' } });
  const t0 = performance.now();
  const head = await channel.postMessage(request);
  if (!head.startsWith('{"parts":[')) return null;
  const [set, count] = head.slice(10, head.indexOf(']')).split(',').map(Number);
  const rest = [];
  for (let k = 1; k < count; k++) rest.push(channel.postMessage('part\\n' + set + ' ' + k).then(JSON.parse));
  const first = JSON.parse(head).ok;
  const value = first.concat(...(await Promise.all(rest)));
  return { total: performance.now() - t0, pieces: count, records: value.length };`;

// VmRSS (and VmHWM, the peak) of `pid` and every process below it, by name.
function residentMemory(pid) {
  const status = (p) => {
    try { return fs.readFileSync(`/proc/${p}/status`, 'utf8'); } catch { return ''; }
  };
  const field = (text, key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm')) || [])[1] || 0) / 1024;
  const children = (p) => {
    try {
      return fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch { return []; }
  };
  const parts = [];
  const visit = (p) => {
    const text = status(p);
    if (text) {
      const name = (text.match(/^Name:\s+(.*)$/m) || [])[1];
      parts.push(`${name} ${field(text, 'VmRSS').toFixed(0)} MiB (peak ${field(text, 'VmHWM').toFixed(0)})`);
    }
    children(p).forEach(visit);
  };
  visit(pid);
  return parts.join(', ');
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

let kdfProbeMade = false;
const app = await App.launch(new Profile('bench'));
after(() => app.quit());

test('page figures at 1,000 and 10,000 notes', { timeout: 600000 + 10000 * ROUNDS }, async (t) => {
  await app.finishSetup();
  const sizes = (process.env.PAGE_BENCH_SIZES ?? '1000,10000').split(',').map(Number);
  for (const size of sizes) {
    // A fresh database per size: imported ids never meet the ids saves give to history records.
    if (await app.visible('app')) {
      await app.click('btn-close');
      await app.waitVisible('unlock');
    }
    await app.unlock(`bench${size}`, PASS);
    const found = { count: 0 };
    for (let have = 0; have < size; have += 1000) {
      await app.must('import_json', { json: exportDocument(Math.min(1000, size - have), have + 1, found) });
    }
    t.diagnostic(`${size} notes imported`);
    if (!process.env.PAGE_BENCH_SAVES_ONLY) {
      const renders = [];
      for (let i = 0; i < 3; i++) {
        const r = await app.execAsync(FRESH_RENDER, size);
        renders.push(r.ok);
      }
      const r = renders.sort((a, b) => a.total - b.total)[1];
      t.diagnostic(`${size} notes, list built from empty: ${ms(r.total)} from click to items ` +
        `(list command round trip ${ms(r.list)}, ${(r.bytes / 1e6).toFixed(2)} MB answer; page work ${ms(r.total - r.list)}), ` +
        `then layout ${ms(r.layout)}, next frame ${ms(r.frame)}; ${r.items} items in the document`);

      const stages = [];
      for (let i = 0; i < ROUNDS; i++) stages.push((await app.execAsync(STAGES)).ok);
      const stage = (k) => median(stages.map((x) => x[k]));
      t.diagnostic(`${size} notes, one list call by stage (median of ${ROUNDS}): bridge round trip to the wire reply ` +
        `${ms(stage('bridge'))}, UTF-8 decoding ${ms(stage('decode'))} (${(stages[0].chars / 1e6).toFixed(2)} M characters), ` +
        `JSON.parse ${ms(stage('parse'))}`);
      const pieces = [];
      for (let i = 0; i < ROUNDS; i++) pieces.push((await app.execAsync(PIECES)).ok);
      if (pieces[0]) {
        t.diagnostic(`${size} notes, the same list in ${pieces[0].pieces} pieces (median of ${ROUNDS}): ` +
          `${ms(median(pieces.map((x) => x.total)))} from the call to the assembled array ` +
          `(whole: ${ms(stage('bridge') + stage('parse'))} to the parsed reply)`);
      }

      // Unlock from step 2: the passphrase confirmed to the list drawn.
      const unlocks = [];
      for (let i = 0; i < UNLOCKS; i++) {
        await app.click('btn-close');
        await app.waitVisible('unlock');
        unlocks.push((await app.execAsync(UNLOCK, `bench${size}`, PASS)).ok);
      }
      const unlockPick = (k) => median(unlocks.map((x) => x[k]));
      // The key derivation alone, in the same run: the same unlock of an empty
      // database (made by the window too, so with the same costs).
      const empty = [];
      for (let i = 0; i < UNLOCKS; i++) {
        await app.click('btn-close');
        await app.waitVisible('unlock');
        if (i === 0 && !kdfProbeMade) {
          await app.unlock('kdf-probe', PASS);
          kdfProbeMade = true;
          await app.click('btn-close');
          await app.waitVisible('unlock');
        }
        empty.push((await app.execAsync(UNLOCK, 'kdf-probe', PASS)).ok);
      }
      const kdf = median(empty.map((x) => x.total));
      t.diagnostic(`${size} notes, unlock to the list drawn (median of ${UNLOCKS}): ${ms(unlockPick('total'))} ` +
        `= open_db ${ms(unlockPick('open'))} (the key derivation included) + list ${ms(unlockPick('list'))} ` +
        `+ page ${ms(unlockPick('total') - unlockPick('open') - unlockPick('list'))}; then layout and frame ${ms(unlockPick('frame'))}; ` +
        `an empty database unlocks in ${ms(kdf)}, so ${ms(unlockPick('total') - kdf)} past the key derivation`);
      await app.click('btn-close');
      await app.waitVisible('unlock');
      await app.unlock(`bench${size}`, PASS);

      // Memory at rest after that unlock: the program and its web processes.
      await new Promise((r) => setTimeout(r, 1000));
      t.diagnostic(`${size} notes, memory at rest after unlock: ${residentMemory(app.pid)}`);
      if (process.env.PAGE_BENCH_UNLOCK_ONLY) continue;

      // Search as you type: the word typed at once, timed from the input to the
      // results drawn, less the page's debounce.
      const searches = [];
      for (let i = 0; i < ROUNDS; i++) {
        searches.push((await app.execAsync(SEARCH, SEARCH_WORD, found.count)).ok);
        await app.execAsync(CLEAR_SEARCH, size);
      }
      const searchPick = (k) => median(searches.map((x) => x[k]));
      t.diagnostic(`${size} notes, search for a word in ${found.count} notes (median of ${ROUNDS}): ` +
        `${ms(searchPick('total') - SEARCH_DEBOUNCE_MS)} past the ${SEARCH_DEBOUNCE_MS} ms debounce ` +
        `(search command round trip ${ms(searchPick('search'))}, ${(searches[0].bytes / 1e6).toFixed(2)} MB answer), ` +
        `then layout and frame ${ms(searchPick('frame'))}`);
    } else {
      // The list is drawn at an unlock.
      await app.click('btn-close');
      await app.waitVisible('unlock');
      await app.unlock(`bench${size}`, PASS);
    }

    // Saves of the first note, each with new text.
    await waitFor(() => app.exec("return document.getElementById('note-list').children.length > 0"), { what: 'the list', timeout: 60000 });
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
      "return window.__mlTimes.length >= 4 ? window.__mlTimes.slice(0, 4).map(({ cmd, ms }) => ({ cmd, ms })) : null"), { what: 'a refresh', timeout: 60000 });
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

    // Saves clicked while one of the panel's long reads runs, with the panel's
    // commands marked as background (a user's command goes first and stops a
    // read under way) and, for comparison, sent unmarked (the command thread
    // runs them in arrival order, as it did before). How long the save was
    // held back is its update's round trip less the median with the panel closed.
    for (const plain of (process.env.PAGE_BENCH_MARKED_ONLY ? [false] : [true, false])) {
      await app.exec(`window.__mlPlainPanel = ${plain};`);
      for (const during of ['list', 'export_json']) {
        const held = [];
        for (let i = 0; i < ROUNDS; i++) {
          await app.exec(`const e = document.getElementById('editor-text');
            e.value = 'Held text ' + Math.random(); e.dispatchEvent(new Event('input'));
            document.getElementById('status').textContent = '';`);
          const id = await app.exec("return document.getElementById('editor-id').textContent.slice(1)");
          const s = (await app.execAsync(SAVE_DURING_PANEL_CALL, during, `Saved #${id}`)).ok;
          if (!s) throw new Error(`the panel's ${during} never ran`);
          const mine = (cmd) => s.times.find((c) => c.cmd === cmd && !c.background).ms;
          held.push({ total: s.total, update: mine('update'), list: mine('list') });
        }
        const heldPick = (k) => median(held.map((h) => h[k]));
        const rounds = held.map((h) => h.update - pick('update')).sort((a, b) => a - b);
        t.diagnostic(`${size} notes, save clicked during the panel's ${during}, panel commands ` +
          `${plain ? 'unmarked (as before)' : 'marked background'} (median of ${ROUNDS}): ` +
          `held back ${ms(median(rounds))}, more than 10 ms in ${rounds.filter((x) => x > 10).length} ` +
          `(each round: ${rounds.map((x) => x.toFixed(0)).join(', ')} ms); ` +
          `update ${ms(heldPick('update'))}, list ${ms(heldPick('list'))}, click to refreshed list ${ms(heldPick('total'))}`);
      }
    }
    await app.exec('window.__mlPlainPanel = false;');
    await app.exec("document.getElementById('status-close').click();");
  }
});
