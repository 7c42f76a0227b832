// The page in the real window at 100,000 notes of about 150 words (1 KB) each
// plus 100 long notes of 100 KB to 1 MB, all built by import: unlock to the
// list drawn, a save from the click to the list updated for a short and for
// the longest note, selecting the longest note to its text shown, search as
// you type for a word in about 15% of the notes, one status-panel refresh, and
// the resident memory of the program and its web processes after the unlock.
// Figures are measured inside the page with performance.now(); every bridge
// call is timed by a wrapper around window.marrowlark.invoke. Medians.
//
//   scripts/e2e.sh --binary build-release/ml-desktop/marrowlark bench/page_bench.mjs
//
// PAGE_BENCH_NOTES=N short notes (100000); PAGE_BENCH_LONG_NOTES=N long notes
// (100), PAGE_BENCH_LONG_MIN and PAGE_BENCH_LONG_MAX their sizes in bytes
// (102400 and 1048576, spread evenly); PAGE_BENCH_UNLOCKS=N unlocks N times
// (3); PAGE_BENCH_ROUNDS=N takes N rounds of each other figure (7).
import fs from 'node:fs';
import { after, test } from 'node:test';
import { App, Profile, waitFor } from '../ml-desktop/e2e/app.mjs';

const PASS = 'bench pass';
const ROUNDS = Number(process.env.PAGE_BENCH_ROUNDS || 7);
const UNLOCKS = Number(process.env.PAGE_BENCH_UNLOCKS || 3);
const NOTES = Number(process.env.PAGE_BENCH_NOTES || 100000);
const LONG_NOTES = Number(process.env.PAGE_BENCH_LONG_NOTES ?? 100);
const LONG_MIN = Number(process.env.PAGE_BENCH_LONG_MIN || 102400);
const LONG_MAX = Number(process.env.PAGE_BENCH_LONG_MAX || 1048576);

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

// The long notes, ids from `firstId` on, sizes spread from LONG_MIN to
// LONG_MAX bytes (the last is the longest): short notes' text repeated.
function longNotesDocument(firstId, found) {
  const make = noteMaker(firstId * 40503);
  const records = [];
  const t = Date.UTC(2024, 6, 1);
  for (let i = 0; i < LONG_NOTES; i++) {
    const bytes = LONG_NOTES === 1 ? LONG_MAX : Math.round(LONG_MIN + (LONG_MAX - LONG_MIN) * i / (LONG_NOTES - 1));
    let text = `Long note ${firstId + i}`;
    let holds = false;
    while (Buffer.byteLength(text) < bytes) {
      const note = make(firstId + i);
      holds ||= note.found;
      text += '\n' + note.text;
    }
    if (holds) found.count++;
    while (Buffer.byteLength(text) > bytes) text = text.slice(0, text.length - Math.max(1, Math.floor((Buffer.byteLength(text) - bytes) / 3)));
    records.push({ id: firstId + i, collection: 'notes', version: 1, created_at: t + i * 1000, updated_at: t + i * 1000,
      deleted: false, payload: text });
  }
  return JSON.stringify({ format: 'marrowlark-export', version: 1, exported_at: '2024-01-01T00:00:00Z', records });
}

// Times every command the page sends: window.__mlTimes gets {cmd, ms, value};
// an answer's size is measured afterwards (BYTES), outside the timed path.
const TIMER = `
  if (!window.__mlBenchInvoke) {
    window.__mlBenchInvoke = window.marrowlark.invoke;
    window.marrowlark.invoke = function (cmd, args) {
      const t0 = performance.now();
      return window.__mlBenchInvoke.call(this, cmd, args).then((v) => {
        (window.__mlTimes = window.__mlTimes || []).push({ cmd, ms: performance.now() - t0, value: v });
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

// Types `word` into the search box; resolves once the count reads the hits.
const SEARCH_DEBOUNCE_MS = 150;
const SEARCH_CAP = 10000;  // a search answers at most this many notes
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
  const call = window.__mlTimes.find((c) => c.cmd === 'search_summaries');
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
  const list = window.__mlTimes.find((c) => c.cmd === 'list_summaries');
  return { total: t1 - t0, open: open.ms, list: list.ms, bytes: BYTES(list), frame: performance.now() - t1 };`;

// Clears the search and waits for the whole list to be back.
const CLEAR_SEARCH = `
  const expected = args[0] + ' notes';
  const count = document.getElementById('note-count');
  document.getElementById('search-clear').click();
  await new Promise((r) => { const w = () => (count.textContent === expected ? r() : setTimeout(w, 10)); w(); });
  return true;`;

// Selects the last note of the list (the longest) and resolves once its text
// is in the editor and drawn: from the click, with the get round trip.
const SELECT_LAST = `
  ${TIMER}
  const active = document.getElementById('editor-active');
  while (active.classList.contains('loading')) await new Promise((r) => setTimeout(r, 5));
  const list = document.getElementById('note-list');
  list.scrollTop = list.scrollHeight;
  list.dispatchEvent(new Event('scroll'));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const li = list.lastElementChild;
  const text = document.getElementById('editor-text');
  const t0 = performance.now();
  li.click();
  const loaded = () => !active.classList.contains('loading') && text.value.length > 0 &&
    document.getElementById('editor-id').textContent === '#' + li.dataset.id;
  while (!loaded()) await new Promise((r) => setTimeout(r, 0));
  const t1 = performance.now();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const get = window.__mlTimes.find((c) => c.cmd === 'get');
  return { total: t1 - t0, get: get.ms, frame: performance.now() - t1, id: Number(li.dataset.id) };`;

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
  let total = 0;
  const visit = (p) => {
    const text = status(p);
    if (text) {
      const name = (text.match(/^Name:\s+(.*)$/m) || [])[1];
      total += field(text, 'VmRSS');
      parts.push(`${name} ${field(text, 'VmRSS').toFixed(0)} MiB (peak ${field(text, 'VmHWM').toFixed(0)})`);
    }
    children(p).forEach(visit);
  };
  visit(pid);
  return { text: `${total.toFixed(0)} MiB in all: ${parts.join(', ')}`, total };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

const app = await App.launch(new Profile('bench'));
after(() => app.quit());

// Saves the note in the editor with `text` appended, ROUNDS times: from the
// click to the list updated ("Saved #id" is shown once the list is patched).
async function saves(suffix) {
  const out = [];
  for (let i = 0; i < ROUNDS; i++) {
    await app.exec(`${TIMER} const e = document.getElementById('editor-text');
      e.value = e.value.replace(/ [0-9.]+ saved$/, '') + ' ' + Math.random() + ' saved';
      e.dispatchEvent(new Event('input'));
      document.getElementById('status').textContent = '';`);
    const id = await app.exec("return document.getElementById('editor-id').textContent.slice(1)");
    const s = (await app.execAsync(CLICK_UNTIL_STATUS, 'btn-save', `Saved #${id}`)).ok;
    const save = s.times.find((c) => c.cmd === 'save_note').ms;
    out.push({ total: s.total, save, page: s.total - save, frame: s.layout + s.frame });
  }
  const pick = (k) => median(out.map((s) => s[k]));
  return `${ms(pick('total'))} = save_note ${ms(pick('save'))} + page ${ms(pick('page'))}; ` +
    `then layout and frame ${ms(pick('frame'))}${suffix}`;
}

test('page figures at 100,000 notes and 100 long ones', { timeout: 3600000 }, async (t) => {
  await app.finishSetup();
  const name = 'bench';
  await app.unlock(name, PASS);
  const found = { count: 0 };
  const t0 = Date.now();
  for (let have = 0; have < NOTES; have += 5000) {
    await app.must('import_json', { json: exportDocument(Math.min(5000, NOTES - have), have + 1, found) });
  }
  if (LONG_NOTES > 0) await app.must('import_json', { json: longNotesDocument(NOTES + 1, found) });
  const longest = LONG_NOTES > 0 ? LONG_MAX : 0;
  t.diagnostic(`${NOTES} notes and ${LONG_NOTES} long ones of ${LONG_MIN} to ${LONG_MAX} bytes imported ` +
    `in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

  // Unlock from step 2: the passphrase confirmed to the list drawn; the key
  // derivation alone from the same unlock of an empty database.
  const unlocks = [];
  for (let i = 0; i < UNLOCKS; i++) {
    await app.click('btn-close');
    await app.waitVisible('unlock');
    unlocks.push((await app.execAsync(UNLOCK, name, PASS)).ok);
  }
  const empty = [];
  for (let i = 0; i < UNLOCKS; i++) {
    await app.click('btn-close');
    await app.waitVisible('unlock');
    if (i === 0) {
      await app.unlock('kdf-probe', PASS);
      await app.click('btn-close');
      await app.waitVisible('unlock');
    }
    empty.push((await app.execAsync(UNLOCK, 'kdf-probe', PASS)).ok);
  }
  const unlockPick = (k) => median(unlocks.map((x) => x[k]));
  const kdf = median(empty.map((x) => x.total));
  t.diagnostic(`unlock to the list drawn (median of ${UNLOCKS}): ${ms(unlockPick('total'))} ` +
    `= open_db ${ms(unlockPick('open'))} (the key derivation included) + list_summaries ${ms(unlockPick('list'))} ` +
    `(${(unlocks[0].bytes / 1e6).toFixed(2)} MB answer) + page ${ms(unlockPick('total') - unlockPick('open') - unlockPick('list'))}; ` +
    `then layout and frame ${ms(unlockPick('frame'))}; an empty database unlocks in ${ms(kdf)}, ` +
    `so ${ms(unlockPick('total') - kdf)} past the key derivation`);

  await app.click('btn-close');
  await app.waitVisible('unlock');
  const rssBefore = residentMemory(app.pid);
  await app.unlock(name, PASS);
  await new Promise((r) => setTimeout(r, 2000));
  const rss = residentMemory(app.pid);
  t.diagnostic(`memory at rest after unlock: ${rss.text}; before it (locked): ${rssBefore.text}; ` +
    `${((rss.total - rssBefore.total) * 1024 * 1024 / (NOTES + LONG_NOTES)).toFixed(0)} bytes per note`);

  // Search as you type: the word typed at once, timed from the input to the
  // results drawn, less the page's debounce.
  const searches = [];
  for (let i = 0; i < ROUNDS; i++) {
    searches.push((await app.execAsync(SEARCH, SEARCH_WORD, Math.min(found.count, SEARCH_CAP))).ok);
    await app.execAsync(CLEAR_SEARCH, NOTES + LONG_NOTES);
  }
  const searchPick = (k) => median(searches.map((x) => x[k]));
  t.diagnostic(`search for a word in ${found.count} notes, ${Math.min(found.count, SEARCH_CAP)} answered (median of ${ROUNDS}): ` +
    `${ms(searchPick('total') - SEARCH_DEBOUNCE_MS)} past the ${SEARCH_DEBOUNCE_MS} ms debounce ` +
    `(search_summaries round trip ${ms(searchPick('search'))}, ${(searches[0].bytes / 1e6).toFixed(2)} MB answer), ` +
    `then layout and frame ${ms(searchPick('frame'))}`);

  // A short note: the first of the list.
  await app.exec("document.getElementById('note-list').firstElementChild.click();");
  await waitFor(() => app.exec("return !document.getElementById('editor-active').classList.contains('loading')"), { what: 'the note' });
  t.diagnostic(`save of a 1 KB note, click to list updated (median of ${ROUNDS}): ${await saves('')}`);

  if (longest > 0) {
    const selects = [];
    for (let i = 0; i < ROUNDS; i++) {
      await app.exec("document.getElementById('note-list').firstElementChild.click();");
      selects.push((await app.execAsync(SELECT_LAST)).ok);
    }
    const selPick = (k) => median(selects.map((x) => x[k]));
    t.diagnostic(`selecting the ${longest}-byte note to its text shown (median of ${ROUNDS}): ${ms(selPick('total'))} ` +
      `(get round trip ${ms(selPick('get'))}); then frame ${ms(selPick('frame'))}`);
    t.diagnostic(`save of the ${longest}-byte note, click to list updated (median of ${ROUNDS}): ${await saves('')}`);
  }

  // One status-panel refresh: one command.
  await app.exec(`${TIMER} document.getElementById('btn-status').click();`);
  // In a list: a kept figure can take 0 ms, which waitFor would take for "not yet".
  const [first] = await waitFor(() => app.exec("return window.__mlTimes.length >= 1 ? [window.__mlTimes[0].ms] : null"),
    { what: 'a refresh', timeout: 60000 });
  await app.exec('window.__mlTimes = [];');
  const [next] = await waitFor(() => app.exec("return window.__mlTimes.length >= 1 ? [window.__mlTimes[0].ms] : null"),
    { what: 'the next refresh', timeout: 60000 });
  t.diagnostic(`status refresh: stats ${ms(first)} the first time, ${ms(next)} the next (nothing changed in between)`);
  await app.exec("document.getElementById('status-close').click();");
});
