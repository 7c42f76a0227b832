// Large answers in the real window: after saves, listings, searches and the
// export travel as deltas against answers the page kept; the first list after
// an unlock, too large for that, comes in pieces; and what the page gets
// equals the full answer the command gives.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, Profile } from './app.mjs';

const PASS = 'large answers 1';
let app;

// Notes with what makes carrying hard: escapes, accents, four-byte characters.
function importNotes(from, to) {
  const words = ['harbour', 'lì', 'pè', '"quoted"', 'back\\slash', 'tab\there', '😀', '𝄞', 'line\nbreak', 'mare'];
  const records = [];
  for (let i = from; i <= to; i++) {
    const text = [];
    for (let w = 0; w < 150; w++) text.push(words[(i * 7 + w * 13 + (w * w) % 11) % words.length]);
    records.push({ id: i, collection: 'notes', version: 1, created_at: 1e12 + i, updated_at: 1e12 + i,
      deleted: false, payload: `Note ${i} ${text.join(' ')}` });
  }
  return app.must('import_json', { json: JSON.stringify({ format: 'marrowlark-export', version: 1,
    exported_at: '2024-01-01T00:00:00Z', records }) });
}

before(async () => {
  app = await App.launch(new Profile('large'));
  await app.finishSetup();
  await app.unlock('large', PASS);
  await app.waitText('status', 'Database opened.');
  await importNotes(1, 400);
});
after(async () => { await app?.quit(); });

test('after saves, large answers arrive as small deltas and equal the full answers', async () => {
  const r = (await app.execAsync(`
    const channel = window.webkit.messageHandlers.marrowlark;
    const post = channel.postMessage.bind(channel);
    const wires = [];
    channel.postMessage = (m) => post(m).then((w) => { wires.push(w.length); return w; });
    // The full answer, asked past the page's bridge.
    const full = async (cmd, args) => JSON.parse(await post('invoke\\n' + JSON.stringify({ cmd, args }))).ok;
    const invoke = (cmd, args) => window.marrowlark.invoke(cmd, args);
    const noTime = (s) => s.replace(/"exported_at":"[^"]*"/, '');
    const out = {};
    const first = await invoke('list', { collection: 'notes' });
    out.firstWire = wires.at(-1);
    await invoke('update', { id: 200, payload: 'changed 😀 "text"' });
    const second = await invoke('list', { collection: 'notes' });
    out.secondWire = wires.at(-1);
    out.listEqual = JSON.stringify(second) === JSON.stringify(await full('list', { collection: 'notes' }));
    out.changed = second[199].payload;
    out.shared = first[0] === second[0];
    out.frozen = Object.isFrozen(second) && Object.isFrozen(second[0]);
    const hits = await invoke('search', { query: 'mare' });
    out.searchWire = wires.at(-1);
    out.searchEqual = JSON.stringify(hits) === JSON.stringify(await full('search', { query: 'mare' }));
    out.hits = hits.length;
    await invoke('export_json', {});
    await invoke('update', { id: 5, payload: 'edited 𝄞' });
    const exported = await invoke('export_json', {});
    out.exportWire = wires.at(-1);
    out.exportLength = exported.length;
    out.exportEqual = noTime(exported) === noTime(await full('export_json', {}));
    // Locked and unlocked again: nothing kept survives, the list comes whole.
    await invoke('close_db', {});
    await invoke('open_db', { name: 'large', passphrase: args[0] });
    const again = await invoke('list', { collection: 'notes' });
    out.reopenedWire = wires.at(-1);
    out.reopenedEqual = JSON.stringify(again) === JSON.stringify(await full('list', { collection: 'notes' }));
    return out;`, PASS)).ok;
  assert.ok(r.listEqual, 'the list after a save equals the full list');
  assert.equal(r.changed, 'changed 😀 "text"');
  assert.ok(r.shared, 'unchanged notes are the very objects of the earlier list');
  assert.ok(r.frozen, 'kept answers are frozen');
  assert.ok(r.searchEqual, 'the search equals the full search');
  assert.ok(r.hits > 100, `the search finds notes (${r.hits})`);
  assert.ok(r.exportEqual, 'the export equals the full export');
  assert.ok(r.reopenedEqual, 'the list after a new unlock equals the full list');
  assert.ok(r.firstWire > 400 * 1000, `the first list comes whole (${r.firstWire})`);
  assert.ok(r.secondWire < r.firstWire / 20, `the list after a save is a delta (${r.secondWire})`);
  assert.ok(r.searchWire < r.firstWire / 20, `the search is a delta (${r.searchWire})`);
  assert.ok(r.exportWire < r.exportLength / 10, `the export after a save is a delta (${r.exportWire})`);
  assert.ok(r.reopenedWire > 400 * 1000, `nothing kept survives a lock (${r.reopenedWire})`);
});

test('the first list after an unlock comes in pieces, arrives whole and equals the full answer', async () => {
  await importNotes(401, 3000);  // about 4 MB of list
  const r = (await app.execAsync(`
    const channel = window.webkit.messageHandlers.marrowlark;
    const post = channel.postMessage.bind(channel);
    const sent = [];
    const heads = [];
    channel.postMessage = (m) => {
      sent.push(m.split('\\n')[0]);
      return post(m).then((w) => { heads.push(w.slice(0, 10)); return w; });
    };
    const full = async (cmd, args) => JSON.parse(await post('invoke\\n' + JSON.stringify({ cmd, args }))).ok;
    const invoke = (cmd, args) => window.marrowlark.invoke(cmd, args);
    await invoke('close_db', {});
    await invoke('open_db', { name: 'large', passphrase: args[0] });
    sent.length = 0;
    heads.length = 0;
    const list = await invoke('list', { collection: 'notes' });
    const out = { sent: [...sent], head: heads[0], count: list.length };
    out.equal = JSON.stringify(list) === JSON.stringify(await full('list', { collection: 'notes' }));
    out.frozen = Object.isFrozen(list) && Object.isFrozen(list[2999]);
    // Kept once whole: the list after a save is a delta against it.
    await invoke('update', { id: 2999, payload: 'after the pieces 😀' });
    heads.length = 0;
    const again = await invoke('list', { collection: 'notes' });
    out.againHead = heads[0];
    out.againEqual = JSON.stringify(again) === JSON.stringify(await full('list', { collection: 'notes' }));
    const byId = (notes, id) => notes.find((n) => n.id === id);
    out.sharedLast = byId(list, 2999) === byId(again, 2999);
    out.shared = byId(list, 2000) === byId(again, 2000);
    // A piece asked for again, or of a reply that never was, is refused.
    out.refused = await post('part\\n999999 1');
    return out;`, PASS)).ok;
  assert.equal(r.count, 3000);
  assert.ok(r.equal, 'the list assembled from its pieces equals the full list');
  assert.equal(r.head, '{"parts":[', 'the first list after an unlock comes in pieces');
  assert.equal(r.sent[0], 'invoke parts');
  const parts = r.sent.filter((m) => m === 'part');
  assert.ok(parts.length >= 2, `the page asked for the other pieces (${r.sent.join(' | ')})`);
  assert.ok(r.frozen, 'the assembled list is kept, frozen');
  assert.ok(r.againEqual, 'the list after a save equals the full list');
  assert.equal(r.againHead, '{"delta":{', 'the list after a save is a delta against the assembled one');
  assert.ok(r.shared && !r.sharedLast, 'unchanged notes are the very objects of the assembled list');
  assert.deepEqual(JSON.parse(r.refused), { error: 'the rest of this reply is no longer available' });
});

// The status panel's export runs in the background; the user locks the
// database while it is read or carried. Whatever the moment, nothing of the
// export travels after the lock's answer (its remains are refused), and the
// page keeps nothing of it to build later replies on.
test('a background export overtaken by a lock sends nothing of it after the lock', async () => {
  const r = (await app.execAsync(`
    const channel = window.webkit.messageHandlers.marrowlark;
    const post = channel.postMessage.bind(channel);
    let wires = [];
    const heads = [];
    channel.postMessage = (m) => {
      heads.push(m.split('\\n')[0]);
      const closing = m.includes('"close_db"');
      return post(m).then((w) => { wires.push(closing ? 'closed' : w.slice(0, 9)); return w; });
    };
    const invoke = (cmd, a, o) => window.marrowlark.invoke(cmd, a, o);
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const open = () => invoke('open_db', { name: 'large', passphrase: args[0] });
    await open();
    const t = performance.now();
    await invoke('export_json', {}, { background: true });
    const span = performance.now() - t;
    const late = [];
    let refused = 0;
    for (let i = 0; i < 25; i++) {
      await open();
      wires = [];
      const exported = invoke('export_json', {}, { background: true }).catch(() => refused++);
      await sleep(span * i / 20);
      await invoke('close_db', {});
      await exported;
      const after = wires.slice(wires.indexOf('closed') + 1);
      if (after.some((w) => !w.startsWith('{"error"'))) late.push(i + ': ' + wires.join(' '));
    }
    heads.length = 0;
    await open();
    return { late, span, refused, afterLock: heads[0] };`, PASS)).ok;
  assert.deepEqual(r.late, [], `export data travelled after the lock (an export takes ${r.span} ms)`);
  assert.ok(r.refused > 0, 'some exports were overtaken');
  assert.equal(r.afterLock, 'invoke parts', 'the page keeps no reply of a locked database');
});
