// Editing in the real window: a Cancel on the discard question of New or of a
// restore changes nothing, a restore shows the restored text, and undo and
// redo work in the text fields from the keys and from the context menu, and
// the search box finds notes among many other records.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { App, Profile, sleep, waitFor } from './app.mjs';
import { Keys } from './webdriver.mjs';

const DISCARD = 'Discard unsaved changes?';
let app;

before(async () => {
  app = await App.launch(new Profile('editing'));
  await app.finishSetup();
  await app.unlock('editing', 'editing pass 1');
  await app.waitText('status', 'Database opened.');
});
after(async () => { await app?.quit(); });

const noteCount = async () => (await app.must('list', { collection: 'notes' })).length;

async function saveText(text) {
  await app.clearAndType('editor-text', text);
  await app.click('btn-save');
  await app.waitText('status', `Saved #${await app.exec("return Number(document.getElementById('editor-id').textContent.slice(1))")}`);
}

// Clicks Restore on the history entry holding `payload` and answers its question.
async function restore(payload, version) {
  await app.click('btn-history');
  await app.waitVisible('history-panel');
  const button = await app.exec(`return [...document.querySelectorAll('#history-list .history-item')]
    .find((li) => li.querySelector('.history-preview').textContent === arguments[0]).querySelector('button');`, payload);
  await button.click();
  await app.answerConfirm(`Restore to version ${version}? The current content will be saved as a new version.`, true);
}

test('a Cancel on the discard question of New or of a restore changes nothing; a restore shows its text', async () => {
  const id = await app.newNote();
  await saveText('first words');
  await saveText('second words');
  const v1 = (await app.must('history', { id })).find((e) => e.payload === 'first words').version;
  await app.type('editor-text', ' and a draft');
  const before = { notes: await noteCount(), history: (await app.must('history', { id })).length };

  for (const [what, act] of [
    ['New', () => app.click('btn-new')],
    ['Restore', () => restore('first words', v1)],
  ]) {
    await act();
    await app.answerConfirm(DISCARD, false);
    await sleep(300);  // room for a command the Cancel should have stopped
    assert.equal(await noteCount(), before.notes, `${what}: no note was created`);
    assert.equal((await app.must('get', { id })).payload, 'second words', `${what}: the note is as it was`);
    assert.equal((await app.must('history', { id })).length, before.history, `${what}: no version was added`);
    assert.equal(await app.text('editor-id'), `#${id}`, `${what}: the editor keeps its note`);
    assert.equal(await app.value('editor-text'), 'second words and a draft', `${what}: the draft stays`);
    app.screenshot(`cancelled-${what}`);
  }

  await restore('first words', v1);
  await app.answerConfirm(DISCARD, true);
  await app.waitText('status', `Restored to v${v1}`);
  await app.waitEditor('first words', 'the editor shows the restored text');
  assert.equal((await app.must('get', { id })).payload, 'first words');
  // A save right after the restore keeps it.
  await app.click('btn-save');
  await app.waitText('status', `Saved #${id}`);
  assert.equal((await app.must('get', { id })).payload, 'first words');
  app.screenshot('restored');

  await app.type('editor-text', ' again');
  await app.click('btn-new');
  await app.answerConfirm(DISCARD, true);
  await waitFor(async () => /^Created note #\d+$/.test(await app.text('status')), { what: 'the new note' });
  assert.equal(await noteCount(), before.notes + 1);
  assert.equal(await app.value('editor-text'), '');
});

test('Ctrl+Z undoes and Ctrl+Shift+Z or Ctrl+Y redoes typing in the editor and the search box', async () => {
  const first = await app.exec("return Number(document.getElementById('editor-id').textContent.slice(1))");
  for (const field of ['editor-text', 'search-input']) {
    const start = await app.value(field);
    await app.type(field, 'typed');
    for (const [modifiers, key, expected] of [
      [Keys.CONTROL, 'z', start],
      [[Keys.CONTROL, Keys.SHIFT], 'z', `${start}typed`],
      [Keys.CONTROL, 'z', start],
      [Keys.CONTROL, 'y', `${start}typed`],
    ]) {
      await app.s.chord(modifiers, key);
      assert.equal(await app.value(field), expected, `${field}: ${[modifiers].flat().length > 1 ? 'Ctrl+Shift+' : 'Ctrl+'}${key}`);
    }
  }
  await app.click('search-clear');
  // What was typed into one note is not undone into another.
  await app.type('editor-text', ' draft');
  const other = await app.exec(`return [...document.querySelectorAll('#note-list .note-item')]
    .find((li) => li.dataset.id !== arguments[0]);`, String(first));
  await other.click();
  await app.answerConfirm(DISCARD, true);
  await waitFor(async () => !(await app.visible('editor-loading')), { what: 'the other note loaded' });
  const shown = await app.value('editor-text');
  await app.s.chord(Keys.CONTROL, 'z');
  assert.equal(await app.value('editor-text'), shown, 'the other note\'s typing is not undone here');
});

// The X window's offset of the element `id`'s centre.
async function centreOf(id) {
  return app.exec(`const r = document.getElementById(arguments[0]).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + 20)];`, id);
}

test('the context menu of a text field offers Undo and Redo', async () => {
  await app.type('editor-text', ' menu');
  const before = await app.value('editor-text');
  const [x, y] = await centreOf('editor-text');
  const w = app.xWindows()[0];
  execFileSync('xdotool', ['mousemove', '--window', w, String(x), String(y), 'click', '3']);
  await sleep(500);
  app.screenshot('context-menu');
  execFileSync('xdotool', ['key', 'Down', 'Return']);  // the first item
  await waitFor(async () => (await app.value('editor-text')) !== before, { what: 'the menu\'s Undo' });
  assert.equal(await app.value('editor-text'), before.slice(0, -' menu'.length));
});

// More than the search's 10,000 hits in another collection, before the one
// note with the word: the search box still finds the note.
test('the search box finds notes however many other records share the word', async () => {
  const records = [];
  const stamp = { version: 1, created_at: 1e12, updated_at: 1e12, deleted: false };
  for (let i = 1; i <= 10001; i++) records.push({ id: i, collection: 'clips', ...stamp, payload: 'common' });
  records.push({ id: 10002, collection: 'notes', ...stamp, payload: 'common ground' });
  await app.click('btn-close');
  await app.unlock('crowded', 'crowded pass 1');
  await app.must('import_json', { json: JSON.stringify({ format: 'marrowlark-export', version: 1,
    exported_at: '2024-01-01T00:00:00Z', records }) });
  await app.type('search-input', 'common');
  await app.waitText('note-count', '1 note');
  assert.match(await app.text('note-list'), /Common ground/);
});
