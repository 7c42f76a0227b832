// The notes workspace, the status panel, backups, imports, the owner code and
// the theme, in the real program. The tests of one describe block share one
// window and one database and run in order: each builds on the notes the
// previous ones left.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { App, Profile, shownNotifications, sleep, waitFor } from './app.mjs';
import { Keys } from './webdriver.mjs';

const PASS = 'work pass 42';
const BACKUP_PASS = 'backup pass 9';
const profile = new Profile('workspace');
const SHORT_DATE = /\d{4}-\d\d-\d\d \d\d:\d\d/;
const OWNER_CODE = /^[A-HJ-NP-Z2-9]{4}(-[A-HJ-NP-Z2-9]{4}){3}$/;

// The list item of note `id`.
async function item(app, id) {
  const el = await app.exec(`return [...document.getElementById('note-list').children]
    .find((li) => li.textContent.includes('#' + arguments[0] + ' \u2014 ')) || null;`, id);
  assert.ok(el, `note #${id} is listed`);
  return el;
}
const itemText = (app, id) => app.exec(`const li = [...document.getElementById('note-list').children]
  .find((li) => li.textContent.includes('#' + arguments[0] + ' \u2014 ')); return li ? li.textContent : null;`, id);
const listedIds = (app) => app.exec(`return [...document.getElementById('note-list').children]
  .map((li) => Number((li.textContent.match(/#(\\d+) \u2014 /) || [])[1]));`);
const statusWeight = (app) => app.exec("return getComputedStyle(document.getElementById('status')).fontWeight");

// Waits for the prompt modal with `message`, checks its masking and focus,
// and answers it: a string is typed and confirmed with Enter (or the OK
// button), null presses Escape.
async function answerPrompt(app, message, answer, { masked = true, useButton = false } = {}) {
  await app.waitVisible('ml-prompt');
  await waitFor(async () => (await app.text('ml-prompt-text')) === message,
    { timeout: 5000, what: `the question "${message}"` }).catch(async (e) => {
    assert.equal(await app.text('ml-prompt-text'), message);
    throw e;
  });
  assert.equal(await app.activeId(), 'ml-prompt-input');
  assert.equal(await app.value('ml-prompt-input'), '', 'the prompt starts empty');
  const security = await app.exec("return getComputedStyle(document.getElementById('ml-prompt-input')).webkitTextSecurity");
  assert.equal(security, masked ? 'disc' : 'none', `prompt "${message}" masked=${masked}`);
  if (answer === null) {
    await app.type('ml-prompt-input', Keys.ESCAPE);
  } else if (useButton) {
    await app.type('ml-prompt-input', answer);
    await app.click('ml-prompt-ok');
  } else {
    await app.type('ml-prompt-input', answer + Keys.ENTER);
  }
  // Answered: the box closes, or empties for the next question.
  await waitFor(async () => !(await app.visible('ml-prompt')) || (await app.value('ml-prompt-input')) === '',
    { what: 'the prompt to take the answer' });
}

const answerConfirm = (app, message, accept) => app.answerConfirm(message, accept);
const newNote = (app) => app.newNote();

const ids = {};

const modal = (app) => app.exec(`const o = document.getElementById('ml-modal-overlay');
  if (!o) return null;
  return { classes: [...o.classList].sort(), title: document.getElementById('ml-modal-title').textContent,
           text: document.getElementById('ml-modal-text').textContent };`);

describe('workspace', () => {
  let app;
  before(async () => {
    app = await App.launch(profile);
    await app.finishSetup();
    await app.unlock('work', PASS);
    await app.waitText('status', 'Database opened.');
  });
  after(async () => { await app?.quit(); });

  test('new note, typing, saving with the button and with Ctrl+S', async () => {
    assert.equal(await app.text('note-count'), '0 notes');
    assert.equal(await app.visible('editor-empty'), true);
    ids.first = await newNote(app);
    assert.equal(await app.text('note-count'), '1 note');
    assert.equal(await app.visible('editor-active'), true);
    assert.equal(await app.visible('editor-empty'), false);
    assert.equal(await app.text('editor-id'), `#${ids.first}`);
    assert.match(await app.text('editor-dates'), new RegExp(`^created ${SHORT_DATE.source} \u2014 updated ${SHORT_DATE.source}$`));
    assert.equal(await app.activeId(), 'editor-text');
    assert.match(await itemText(app, ids.first), /\(empty\)/);
    assert.match(await itemText(app, ids.first), new RegExp(`#${ids.first} \u2014 ${SHORT_DATE.source}`));

    await app.type('editor-text', `Shopping list: milk, eggs, bread${Keys.ENTER}second line`);
    await app.recordCalls();
    await app.click('btn-save');
    await app.waitText('status', `Saved #${ids.first}`);
    assert.equal(await statusWeight(app), '400');
    assert.ok((await itemText(app, ids.first)).includes('Shopping list milk eggs'), await itemText(app, ids.first));
    assert.equal((await app.must('get', { id: ids.first })).payload, 'Shopping list: milk, eggs, bread\nsecond line');

    // Ctrl+S in the editor saves and keeps the webview from acting on it.
    await app.exec(`window.__mlSaveKey = null;
      window.addEventListener('keydown', (e) => {
        if (e.ctrlKey && e.key.toLowerCase() === 's') window.__mlSaveKey = e.defaultPrevented;
      });`);
    await app.type('editor-text', ' and tea');
    await app.s.chord(Keys.CONTROL, 's');
    await waitFor(async () => (await app.calls('save_note')).length === 2, { what: 'a second save' });
    await app.waitText('status', `Saved #${ids.first}`);
    assert.equal(await app.exec('return window.__mlSaveKey'), true, 'the default action of Ctrl+S is suppressed');
    assert.equal((await app.must('get', { id: ids.first })).payload, 'Shopping list: milk, eggs, bread\nsecond line and tea');
    app.screenshot('saved-note');
  });

  test('selecting another note with unsaved changes asks first', async () => {
    ids.second = await newNote(app);
    await app.type('editor-text', 'draft two');
    await (await item(app, ids.first)).click();
    await answerConfirm(app, 'Discard unsaved changes?', false);
    assert.equal(await app.text('editor-id'), `#${ids.second}`);
    assert.equal(await app.value('editor-text'), 'draft two');

    await (await item(app, ids.first)).click();
    await answerConfirm(app, 'Discard unsaved changes?', true);
    await app.waitText('editor-id', `#${ids.first}`);
    await app.waitEditor('Shopping list: milk, eggs, bread\nsecond line and tea');

    await (await item(app, ids.second)).click();
    await app.waitText('editor-id', `#${ids.second}`);
    assert.equal(await app.s.openAlert(), null, 'no question without unsaved changes');
    await app.waitEditor('', 'the discarded draft is gone');
  });

  test('deleting asks, and a declined question changes nothing', async () => {
    const id = ids.second;
    await app.click('btn-delete');
    await answerConfirm(app, `Delete note #${id}?`, false);
    assert.equal((await app.must('get', { id })).id, id);
    assert.equal(await app.text('editor-id'), `#${id}`);

    await app.click('btn-delete');
    await answerConfirm(app, `Delete note #${id}?`, true);
    await app.waitText('status', 'Note deleted.');
    assert.equal(await app.visible('editor-empty'), true);
    assert.equal(await app.visible('editor-active'), false);
    assert.equal(await app.text('note-count'), '1 note');
    assert.deepEqual(await listedIds(app), [ids.first]);
    assert.equal(typeof (await app.invoke('get', { id })).rejected, 'string');
  });

  test('search waits for the typing to stop; clearing shows every note again', async () => {
    const made = [];
    for (const text of ['Apples and pears', 'Pears only', 'Plums']) {
      const id = await app.must('put', { collection: 'notes', payload: '' });
      await app.must('update', { id, payload: text });
      made.push(id);
    }
    ids.plums = made[2];
    await app.recordCalls();
    await app.type('search-input', '  pears ');
    assert.equal(await app.visible('search-clear'), true);
    await sleep(500);
    assert.deepEqual((await app.calls('search_summaries')).map((c) => c.args), [{ query: 'pears' }]);
    assert.deepEqual(await listedIds(app), made.slice(0, 2));
    assert.equal(await app.text('note-count'), '2 notes');
    app.screenshot('search');

    await app.recordCalls();
    await app.click('search-clear');
    await waitFor(async () => (await listedIds(app)).length === 4, { what: 'the full list' });
    assert.equal(await app.value('search-input'), '');
    assert.equal(await app.visible('search-clear'), false);
    assert.deepEqual(await app.calls('search_summaries'), []);

    await app.recordCalls();
    await app.type('search-input', `p${Keys.BACKSPACE}`);
    await sleep(500);
    assert.deepEqual(await app.calls('search_summaries'), [], 'typing and clearing within 150 ms costs no search');
    assert.equal(await app.visible('search-clear'), false);
    assert.deepEqual(await listedIds(app), [ids.first, ...made]);
  });

  test('history lists earlier versions with previews, and restoring one asks first', async () => {
    const long = `Line one of a long note${'\n'}${'word '.repeat(30)}`;
    const id = ids.plums;
    await (await item(app, id)).click();
    await app.waitText('editor-id', `#${id}`);
    await app.click('btn-status');
    await app.waitVisible('status-panel');
    await app.click('btn-history');
    await app.waitVisible('history-panel');
    assert.equal(await app.visible('status-panel'), false, 'history hides the status panel');

    await app.exec("const t = document.getElementById('editor-text'); t.value = arguments[0]; t.dispatchEvent(new Event('input', { bubbles: true }));", long);
    await app.click('btn-save');
    await app.waitText('status', `Saved #${id}`);
    await app.exec("const t = document.getElementById('editor-text'); t.value = 'Short now'; t.dispatchEvent(new Event('input', { bubbles: true }));");
    await app.click('btn-save');
    await app.waitText('status', `Saved #${id}`);

    const entries = await app.must('history', { id });
    const longEntry = entries.find((e) => e.payload === long);
    assert.ok(longEntry, 'the long text is a version');
    await waitFor(async () => (await app.exec("return document.getElementById('history-list').children.length")) === entries.length,
      { what: 'the open panel to refill after saving' });
    const items = await app.exec("return [...document.getElementById('history-list').children].map((li) => li.innerText)");
    entries.forEach((e, i) => {
      assert.ok(items[i].includes(`v${e.version}`), items[i]);
      assert.match(items[i], /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
    });
    const preview = long.slice(0, 80).replace(/\n/g, ' ');
    const li = items[entries.indexOf(longEntry)];
    assert.ok(li.includes(preview.trim()), `preview of 80 characters with line feeds as spaces: ${li}`);
    assert.ok(!li.includes(long.slice(0, 81).replace(/\n/g, ' ').trim() + 'w'), 'the preview stops at 80 characters');
    assert.ok(items[0].includes('(empty)'), 'the empty first version previews as (empty)');

    // A version's whole text is fetched when it is opened, and hidden again by a second click.
    await app.recordCalls();
    const openVersion = () => app.exec(`[...document.getElementById('history-list').children][arguments[0]]
      .querySelector('.history-preview').click()`, entries.indexOf(longEntry));
    const fullText = () => app.exec(`const t = [...document.getElementById('history-list').children][arguments[0]]
      .querySelector('.history-text'); return t ? t.textContent : null;`, entries.indexOf(longEntry));
    await openVersion();
    await waitFor(async () => (await fullText()) === long, { what: 'the version\'s whole text' });
    assert.deepEqual((await app.calls()).map((c) => [c.cmd, c.args]), [['history_version', { id, version: longEntry.version }]]);
    app.screenshot('history');
    await openVersion();
    assert.equal(await fullText(), null);

    const restore = await app.exec(`return [...document.getElementById('history-list').children][arguments[0]]
      .querySelector('button')`, entries.indexOf(longEntry));
    assert.equal(await restore.text(), 'Restore');
    await restore.click();
    await answerConfirm(app, `Restore to version ${longEntry.version}? The current content will be saved as a new version.`, true);
    await app.waitText('status', `Restored to v${longEntry.version}`);
    await app.waitEditor(long);
    assert.equal((await app.must('get', { id })).payload, long);
    assert.equal((await app.must('history', { id })).length, entries.length + 1, 'the restore kept the replaced text');
    // Restoring selects the note again, and selecting closes the panel.
    if (await app.visible('history-panel')) await app.click('btn-history-close');
    assert.equal(await app.visible('history-panel'), false);
    ids.markup = await newNote(app);
    await app.click('btn-history');
    await app.waitVisible('history-panel');
    assert.equal((await app.text('history-list')).trim(), 'No previous versions.');
    await app.click('btn-history-close');
  });

  test('status panel figures are the commands\' own answers, refreshed every 2 s', async () => {
    await app.click('btn-status');
    await app.waitVisible('status-panel');
    const figures = async () => app.exec(`return ['metric-pages', 'metric-records', 'metric-terms', 'metric-size']
      .map((id) => document.getElementById(id).textContent)`);
    await waitFor(async () => !(await figures()).includes('–'), { what: 'the figures' });
    // Pixels in the colour of the pages series: its 6 x 6 legend square
    // alone while the chart has one point, a line as well from two points on.
    const pagesPixels = () => app.exec(`const c = document.getElementById('status-chart');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] < 110 && d[i + 2] < 110 && d[i + 3] > 200) n++;
      return n / (devicePixelRatio * devicePixelRatio);`);
    const legendOnly = 36;
    const exported = await app.must('export_json', {});
    const expected = [
      await app.must('page_count', {}),
      (await app.must('list', { collection: 'notes' })).length,
      await app.must('index_term_count', {}),
      Math.round(Buffer.byteLength(exported, 'utf8') / 1024),
    ].map(String);
    assert.deepEqual(await figures(), expected);
    assert.equal(expected[1], (await app.text('note-count')).split(' ')[0]);
    const canvas = await app.exec(`const c = document.getElementById('status-chart');
      return [c.width, c.height, Math.round(c.clientWidth * devicePixelRatio), Math.round(80 * devicePixelRatio), c.clientHeight];`);
    assert.deepEqual(canvas.slice(0, 2), canvas.slice(2, 4));
    assert.equal(canvas[4], 80);
    app.screenshot('status-panel');

    await app.recordCalls();
    await sleep(2300);
    const order = (await app.calls()).map((c) => c.cmd);
    assert.deepEqual(order.slice(0, 1), ['stats'], 'one command per refresh');
    assert.ok(order.length <= 2, `at most two refreshes in 2.3 s: ${order}`);

    // A failing refresh shows "err" in the pages figure and keeps the rest.
    await app.exec(`const orig = window.__mlOrigInvoke;
      window.marrowlark.invoke = (cmd, args) => cmd === 'stats' ? Promise.reject('broken on purpose') : orig(cmd, args);`);
    await app.waitText('metric-pages', 'err', 4000);
    assert.deepEqual((await figures()).slice(1), expected.slice(1));
    assert.ok(!(await app.text('status')).includes('broken on purpose'), 'a failed refresh says nothing in the status line');
    await app.exec('window.marrowlark.invoke = window.__mlOrigInvoke;');
    await app.waitText('metric-pages', expected[0], 4000);

    await app.click('status-close');
    assert.equal(await app.visible('status-panel'), false);
    await app.recordCalls();
    await sleep(2300);
    assert.deepEqual(await app.calls('stats'), [], 'a closed panel does not refresh');
    // Wipe the old drawing, reopen: the first refresh draws the kept points.
    await app.exec("const c = document.getElementById('status-chart'); c.getContext('2d').clearRect(0, 0, c.width, c.height);");
    await app.click('btn-status');
    const drawn = await waitFor(async () => { const n = await pagesPixels(); return n >= legendOnly - 4 ? n : 0; },
      { what: 'the chart to be drawn on reopening' });
    assert.ok(drawn > legendOnly + 20, `the first refresh after reopening draws the earlier points too (${drawn} px)`);
    await app.click('status-close');
  });

  test('a note holding markup shows it as text and runs nothing', async () => {
    const evil = '<img src=x onerror="window.__mlPwned=1"><script>window.__mlPwned=2</script>';
    await app.exec('window.__mlPwned = 0;');
    const id = ids.markup;
    await (await item(app, id)).click();
    await app.waitText('editor-id', `#${id}`);
    await app.type('editor-text', evil);
    await app.click('btn-save');
    await app.waitText('status', `Saved #${id}`);
    await app.exec("const t = document.getElementById('editor-text'); t.value = 'x'; t.dispatchEvent(new Event('input', { bubbles: true }));");
    await app.click('btn-save');
    await app.waitText('status', `Saved #${id}`);
    await app.click('btn-history');
    await app.waitVisible('history-panel');
    await waitFor(async () => (await app.text('history-list')).includes('<img'), { what: 'the markup as text in the history' });
    assert.ok((await itemText(app, id)).startsWith('X'), `the list shows the current text: ${await itemText(app, id)}`);
    await sleep(300);
    assert.equal(await app.exec("return document.querySelectorAll('#note-list img, #note-list script, #history-list img, #history-list script').length"), 0);
    assert.ok((await app.text('history-list')).includes('<img src=x onerror="window.__mlPwned=1">'));
    assert.equal(await app.exec('return window.__mlPwned'), 0);
    assert.equal(await app.s.openAlert(), null);
    await app.click('btn-history-close');
    app.screenshot('markup-note');
  });

  // Past the size a note once had to stay below: no counter, no refusal of the
  // page's own. An engine that takes long notes saves it, and the note's text
  // comes whole when it is selected again; one that does not says why, as it
  // says any save failure.
  test('a note of 100 KB saves, loads again when selected and is shown whole', async () => {
    const id = await newNote(app);
    const long = Array.from({ length: 2000 }, (_, i) => `line ${i} caf\u00e9 \u{1F600} "quoted"`).join('\n').padEnd(100 * 1024, 'x');
    await app.exec(`const t = document.getElementById('editor-text');
      t.value = arguments[0]; t.dispatchEvent(new Event('input', { bubbles: true }));`, long);
    await app.click('btn-save');
    const saved = await waitFor(async () => {
      const t = await app.text('status');
      return t === `Saved #${id}` || t.startsWith('Failed to save: ') ? t : null;
    }, { what: 'the save to end' });
    if (saved !== `Saved #${id}`) {
      assert.match(saved, /^Failed to save: record payload too large: \d+ bytes, max \d+$/);
      assert.equal(await statusWeight(app), '600');
      assert.equal((await app.must('get', { id })).payload, '');
      // The refused text stays in the editor, unsaved: an empty note is left instead.
      await app.exec(`const t = document.getElementById('editor-text');
        t.value = ''; t.dispatchEvent(new Event('input', { bubbles: true }));`);
      await app.click('btn-save');
      await app.waitText('status', `Saved #${id}`);
      return;
    }
    assert.equal(await app.exec('return document.getElementById("editor-size")'), null, 'no size counter');
    assert.ok((await itemText(app, id)).startsWith('Line 0 caf\u00e9 quoted'), await itemText(app, id));
    await (await item(app, ids.first)).click();
    await app.waitText('editor-id', `#${ids.first}`);
    await app.recordCalls();
    await (await item(app, id)).click();
    await app.waitEditor(long, 'the long note whole');
    assert.deepEqual((await app.calls()).map((c) => [c.cmd, c.args]), [['get', { id }]]);
    app.screenshot('long-note');
    assert.equal((await app.must('get', { id })).payload, long);
  });

  // A note's text comes when it is selected: the editor shows it loading and
  // takes no typing meanwhile, and a later selection wins over an earlier one
  // answered after it.
  test('a quicker later selection wins over an earlier slow one', async () => {
    await app.exec(`const orig = window.__mlOrigInvoke || window.marrowlark.invoke;
      window.__mlOrigInvoke = orig;
      window.__mlRelease = null;
      window.marrowlark.invoke = (cmd, args) => {
        if (cmd !== 'get' || args.id !== arguments[0]) return orig(cmd, args);
        return new Promise((resolve) => { window.__mlRelease = () => resolve(orig(cmd, args)); });
      };`, ids.plums);
    try {
      await (await item(app, ids.plums)).click();
      await app.waitText('editor-id', `#${ids.plums}`);
      await waitFor(() => app.visible('editor-loading'), { what: 'the loading mark' });
      assert.equal(await app.exec("return document.getElementById('editor-text').readOnly"), true);
      app.screenshot('note-loading');
      await (await item(app, ids.first)).click();
      await app.waitText('editor-id', `#${ids.first}`);
      const first = (await app.must('get', { id: ids.first })).payload;
      await app.waitEditor(first);
      await app.exec('window.__mlRelease()');
      await sleep(300);
      assert.equal(await app.value('editor-text'), first, 'the slow answer is dropped');
      assert.equal(await app.text('editor-id'), `#${ids.first}`);
      assert.equal(await app.exec("return document.getElementById('editor-text').readOnly"), false);
    } finally {
      await app.exec('window.marrowlark.invoke = window.__mlOrigInvoke;');
    }
  });

  describe('backups, imports and the owner code', () => {
    const backupFile = profile.file('mine.encrypted');
    const ownerFile = profile.file('owner.txt');
    let backup; // {short, header, body}
    let ownCode;
    let recordsInBackup;

    const importFile = async (file) => {
      // The result modal of an earlier import stays up for 3.2 s above
      // everything (its timing is checked once, below); a user waits for it.
      await app.exec("document.getElementById('ml-modal-overlay')?.classList.remove('ml-show')");
      profile.answerDialogs(file);
      await app.click('btn-import');
    };
    const waitModal = (cls) => waitFor(async () => {
      const m = await modal(app);
      return m && m.classes.includes('ml-show') && m.classes.includes(cls) ? m : null;
    }, { what: `the ${cls} modal` });
    const modalGone = () => waitFor(async () => !((await modal(app))?.classes.includes('ml-show')), { timeout: 5000, what: 'the modal to hide' });

    test('export asks twice; a cancel or a mismatch stops before any file is written', async () => {
      profile.answerDialogs(profile.file('never.encrypted'));
      await app.click('btn-export');
      await answerPrompt(app, 'Enter a password to encrypt the export:', null);
      await app.waitText('status', 'Export cancelled.');
      assert.equal(await app.activeId(), 'btn-export', 'the focus returns where it was');

      await app.click('btn-export');
      await answerPrompt(app, 'Enter a password to encrypt the export:', 'one');
      await answerPrompt(app, 'Confirm password:', null);
      await app.waitText('status', 'Passwords do not match.');
      assert.equal(await statusWeight(app), '600');
      assert.deepEqual(profile.pendingAnswers(), [profile.file('never.encrypted')], 'no save dialog was opened');
    });

    test('export writes a version-2 backup marked with this installation\'s owner short', async () => {
      recordsInBackup = JSON.parse(await app.must('export_json', {})).records.length;
      profile.answerDialogs(backupFile);
      await app.click('btn-export');
      await answerPrompt(app, 'Enter a password to encrypt the export:', BACKUP_PASS);
      app.screenshot('prompt');
      await answerPrompt(app, 'Confirm password:', BACKUP_PASS, { useButton: true });
      await app.waitText('status', `OK Salvato in: ${backupFile}`, 15000);
      const text = fs.readFileSync(backupFile, 'utf8');
      const m = text.match(/^ML-ENCRYPTED:2:([0-9a-f]{8}):([A-Za-z0-9+/=]+):([A-Za-z0-9+/=]+)$/);
      assert.ok(m, `version-2 text: ${text.slice(0, 80)}`);
      backup = { short: m[1], header: m[2], body: m[3] };
      assert.equal(Buffer.from(backup.header, 'base64').toString('utf8'),
        JSON.stringify({ title: 'marrowlark export', app: '0.1.0', date: new Date().toISOString().slice(0, 10), count: 0 }));
      await waitFor(() => shownNotifications().some((n) => n.summary === 'Export cifrato salvato' && n.body === `Salvato in: ${backupFile}`),
        { what: 'the export notification' });

      ownCode = await app.storage('ml-owner-code');
      assert.match(ownCode, OWNER_CODE);
      assert.equal(await app.exec("return document.querySelector('#ml-owner-widget .ml-oc-value').textContent"), ownCode);
      assert.equal(await app.exec("return document.querySelector('#ml-owner-widget .ml-oc-label').textContent"), 'OWNER CODE');
    });

    test('a right click on the owner widget saves the owner-code file', async () => {
      profile.answerDialogs(ownerFile);
      // A right click as an event: WebKitWebDriver's pointer actions leave its
      // keyboard typing capitals in lower case afterwards.
      const prevented = await app.exec(`const w = document.getElementById('ml-owner-widget');
        const r = w.getBoundingClientRect();
        return !w.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
          clientX: r.left + 2, clientY: r.top + 2 }));`);
      assert.equal(prevented, true, 'the context menu is suppressed');
      await app.waitText('status', `OK Owner code salvato in: ${ownerFile}`);
      assert.deepEqual(fs.readFileSync(ownerFile, 'utf8').split('\n'), [
        'MARROWLARK \u2014 OWNER CODE',
        '='.repeat(32),
        '',
        `Owner code:    ${ownCode}`,
        `Owner short:   ${backup.short}`,
        `Generated:     ${new Date().toISOString().slice(0, 10)}`,
        '',
        'Conserva questo file in un posto sicuro.',
      ]);
    });

    test('importing our own backup asks only for the password', async () => {
      await importFile(backupFile);
      await answerPrompt(app, 'Enter the encryption password:', BACKUP_PASS);
      await app.waitText('status', `OK Importati ${recordsInBackup} elementi`, 15000);
      const shownAt = Date.now();
      const m = await waitModal('ml-success');
      assert.equal(m.title, 'Import \u00b7 OK');
      assert.equal(m.text, 'Successfully imported your own file');
      app.screenshot('import-own');
      await modalGone();
      const shownFor = Date.now() - shownAt;
      assert.ok(shownFor > 2800 && shownFor < 4500, `the modal hides after 3200 ms (${shownFor} ms)`);
    });

    test('a stranger\'s backup needs the writer\'s code: wrong and lower-case codes are refused', async () => {
      await app.setStorage('ml-owner-code', 'ABCD-EFGH-JKLM-NPQR');
      const before = await app.must('export_json', {});
      const question = (yourShort) => ['File di un altro owner.', '', `File owner: ${backup.short}`, `Your owner: ${yourShort}`, '',
        'Inserisci il codice owner condiviso dal proprietario:'].join('\n');
      for (const code of ['ABCD-EFGH-JKLM-NPQR', ownCode.toLowerCase()]) {
        await importFile(backupFile);
        await app.waitVisible('ml-prompt');
        const asked = await app.text('ml-prompt-text');
        const your = (asked.match(/Your owner: ([0-9a-f]{8})/) || [])[1];
        assert.ok(your && your !== backup.short, asked);
        assert.ok(['pre', 'pre-line', 'pre-wrap'].includes(await app.exec("return getComputedStyle(document.getElementById('ml-prompt-text')).whiteSpace")),
          'line feeds of the question are kept');
        await answerPrompt(app, question(your), code, { masked: false });
        await app.waitText('status', 'Accesso negato.');
        assert.equal(await statusWeight(app), '600');
        const m = await waitModal('ml-fail');
        assert.equal(m.title, 'Import \u00b7 Failed');
        assert.equal(m.text, 'Failed attempt into importing stranger file');
        assert.equal(await app.visible('ml-prompt'), false, 'no password is asked');
      }
      app.screenshot('stranger-refused');
      assert.equal(await app.must('export_json', {}).then((t) => t.replace(/"exported_at": "[^"]*"/, '')), before.replace(/"exported_at": "[^"]*"/, ''));
    });

    test('a stranger\'s backup with the writer\'s code (hyphens left out) imports', async () => {
      await importFile(backupFile);
      await app.waitVisible('ml-prompt');
      await app.type('ml-prompt-input', ownCode.replace(/-/g, '') + Keys.ENTER);
      await app.waitVisible('ml-prompt');
      await waitFor(async () => (await app.text('ml-prompt-text')) === 'Enter the encryption password:', { what: 'the password question' });
      assert.equal(await app.text('status'), 'Owner code verificato.');
      await answerPrompt(app, 'Enter the encryption password:', BACKUP_PASS);
      await app.waitText('status', `OK Importati ${recordsInBackup} elementi`, 15000);
      const m = await waitModal('ml-success');
      assert.equal(m.text, 'Success in importing stranger file');
      await app.setStorage('ml-owner-code', ownCode);
    });

    test('a wrong backup password fails with the engine\'s message and changes nothing', async () => {
      const expected = await app.invoke('import_encrypted', { passphrase: 'not the password', data: `ML-ENCRYPTED:${backup.body}` });
      assert.equal(typeof expected.rejected, 'string');
      const before = await app.must('list', { collection: 'notes' });
      await importFile(backupFile);
      await answerPrompt(app, 'Enter the encryption password:', 'not the password');
      await app.waitText('status', `Decifratura fallita: ${expected.rejected}`, 15000);
      assert.equal(await statusWeight(app), '600');
      const m = await waitModal('ml-fail');
      assert.equal(m.title, 'Import \u00b7 Failed');
      assert.deepEqual(await app.must('list', { collection: 'notes' }), before);
    });

    test('a version-1 backup asks for its password only and shows no modal', async () => {
      const v1 = profile.file('old.encrypted');
      fs.writeFileSync(v1, `ML-ENCRYPTED:${backup.body}`);
      await importFile(v1);
      await answerPrompt(app, 'Encrypted file. Enter password:', BACKUP_PASS);
      await app.waitText('status', `OK Importati ${recordsInBackup} elementi`, 15000);
      await sleep(300);
      assert.ok(!((await modal(app)).classes.includes('ml-show')));
    });

    test('a plain JSON document imports without questions and refreshes the list', async () => {
      const doc = JSON.parse(await app.must('export_json', {}));
      doc.records = [{ id: 100, collection: 'notes', version: 1, created_at: 1700000000000, updated_at: 1700000000000,
        deleted: false, payload: 'Imported from plain json' }];
      const file = profile.file('plain.json');
      fs.writeFileSync(file, JSON.stringify(doc, null, 2));
      await importFile(file);
      await app.waitText('status', 'OK Importati 1 elementi');
      assert.equal(await app.visible('ml-prompt'), false);
      assert.ok((await itemText(app, 100)).includes('Imported from plain json'));

      profile.answerDialogs(null);
      await app.click('btn-import');
      await app.waitText('status', 'Import annullato.');
      fs.writeFileSync(file, '{"format": "something else"}');
      await importFile(file);
      await waitFor(async () => (await app.text('status')).startsWith('Import fallito: '), { what: 'the import failure' });
    });

    test('a named pipe picked for import is refused without freezing the window', async () => {
      const fifo = profile.file('import.pipe');
      execFileSync('mkfifo', [fifo]);
      await importFile(fifo);
      await app.waitText('status', `Import fallito: cannot read "${fifo}": it is a named pipe, not a regular file`);
      assert.equal(await statusWeight(app), '600');
      app.screenshot('import-pipe');
      // The window answers, and nothing was imported or waits on the pipe.
      assert.equal(await app.exec('return document.title'), 'marrowlark');
      await app.click('btn-status');
      await app.waitVisible('status-panel');
      await app.click('status-close');
    });

    test('a crafted backup header is neither decoded nor shown whole', async () => {
      // A 3 MB header: the title inside would fill the status line.
      const header = Buffer.from(JSON.stringify({ title: 'T'.repeat(2_000_000), date: 'D'.repeat(100_000) })).toString('base64');
      const crafted = profile.file('crafted.encrypted');
      fs.writeFileSync(crafted, `ML-ENCRYPTED:2:${backup.short}:${header}:${backup.body}`);
      await importFile(crafted);
      await app.waitText('status', 'Anteprima: File: ? | ?');
      await answerPrompt(app, 'Enter the encryption password:', null);
      await app.waitText('status', 'Import annullato.');
      // Whatever a status text holds, the line keeps at most 500 characters.
      const long = await app.exec(`document.getElementById('status').textContent = '';
        window.marrowlark.invoke = () => Promise.reject('x'.repeat(100000));
        document.getElementById('btn-new').click();
        return null;`);
      assert.equal(long, null);
      const shown = await waitFor(async () => { const t = await app.text('status'); return t.startsWith('Failed to create note: ') ? t : null; },
        { what: 'the failure in the status line' });
      assert.equal([...shown].length, 500);
      assert.ok(shown.endsWith('x\u2026'));
      await app.exec('window.marrowlark.invoke = window.__mlOrigInvoke;');
    });
  });

  test('after reopening, search answers that include history records list only notes', async () => {
    await app.click('btn-close');
    await app.waitVisible('unlock');
    await app.unlock('work', PASS);
    await app.waitText('status', 'Database opened.');
    // Whether or not the engine's answer holds history records ("_versions"),
    // the list shows only the notes among them. "short" is only in an
    // earlier version of a note, "word" in a note and its versions.
    // "version" is a word of every history entry's text, so the engine's
    // answer holds history records for it.
    const versions = await app.must('search', { query: 'version' });
    assert.ok(versions.some((r) => r.collection === '_versions'), 'the engine answers with history records');
    for (const query of ['word', 'short', 'version']) {
      const raw = await app.must('search', { query });
      const notes = raw.filter((r) => r.collection === 'notes').map((r) => r.id);
      await app.clearAndType('search-input', query);
      await sleep(400);
      await waitFor(async () => JSON.stringify(await listedIds(app)) === JSON.stringify(notes), { what: `only notes ${notes} for "${query}"` });
      assert.equal(await app.text('note-count'), `${notes.length} note${notes.length === 1 ? '' : 's'}`);
    }
    // WebKitWebDriver calls the clear button "not interactable" here (after
    // the reopening) although it is shown, on top and enabled; the page's
    // own click does what a user's does.
    await app.exec("document.getElementById('search-clear').click()");
    await waitFor(async () => (await app.value('search-input')) === '' && !(await app.visible('search-clear')), { what: 'a cleared search' });
  });

  test('after Close and another unlock the search box is empty and every note is listed', async () => {
    const all = await listedIds(app);
    await app.clearAndType('search-input', 'short');
    await waitFor(async () => (await listedIds(app)).length < all.length, { what: 'a filtered list' });
    await app.click('btn-close');
    await app.waitVisible('unlock');
    await app.unlock('work', PASS);
    await app.waitText('status', 'Database opened.');
    assert.equal(await app.value('search-input'), '');
    assert.equal(await app.visible('search-clear'), false);
    await waitFor(async () => JSON.stringify(await listedIds(app)) === JSON.stringify(all), { what: 'every note listed' });
  });

  test('a small window keeps the header actions and the editor reachable', async () => {
    await (await item(app, ids.first)).click();
    await app.waitText('editor-id', `#${ids.first}`);
    const [win] = app.xWindows();
    execFileSync('xdotool', ['windowsize', win, '640', '480']);
    try {
      await waitFor(async () => (await app.exec('return innerWidth')) === 640, { what: 'the window to shrink' });
      const layout = await app.exec(`const out = { overflow: document.documentElement.scrollWidth - innerWidth };
        for (const id of ['btn-theme', 'btn-new', 'btn-export', 'btn-import', 'btn-close', 'btn-save', 'btn-delete', 'editor-text', 'search-input']) {
          const r = document.getElementById(id).getBoundingClientRect();
          out[id] = r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= innerWidth + 0.5 && r.top >= 0 && r.bottom <= innerHeight + 0.5;
        }
        return out;`);
      app.screenshot('small-window');
      assert.deepEqual(layout, { overflow: 0, 'btn-theme': true, 'btn-new': true, 'btn-export': true, 'btn-import': true,
        'btn-close': true, 'btn-save': true, 'btn-delete': true, 'editor-text': true, 'search-input': true });
    } finally {
      execFileSync('xdotool', ['windowsize', win, '1000', '700']);
    }
  });

  test('theme: dark by default, the button switches and stores it', async () => {
    assert.equal(await app.exec('return document.documentElement.dataset.theme'), 'dark');
    const look = () => app.exec(`return [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.querySelector('.topbar-logo')).filter]`);
    const [darkBg, darkLogo] = await look();
    assert.equal(darkBg, 'rgb(0, 0, 0)');
    assert.match(darkLogo, /invert/);
    assert.equal((await app.el('btn-theme').then((e) => e.text())), '\u25d1');
    await app.click('btn-theme');
    assert.equal(await app.exec('return document.documentElement.dataset.theme'), 'light');
    assert.equal(await app.storage('ml-theme'), 'light');
    const [lightBg, lightLogo] = await look();
    assert.equal(lightBg, 'rgb(255, 255, 255)');
    assert.doesNotMatch(lightLogo, /invert\(1\)/);
    app.screenshot('light-theme');
  });
});

describe('restarts', () => {
  test('the theme survives a restart; an unknown stored theme falls back to dark', async () => {
    let app = await App.launch(profile);
    try {
      assert.equal(await app.exec('return document.documentElement.dataset.theme'), 'light');
      assert.equal(await app.visible('unlock-step2'), true);
      await app.setStorage('ml-theme', 'blue');
    } finally { await app.quit(); }
    app = await App.launch(profile);
    try {
      assert.equal(await app.exec('return document.documentElement.dataset.theme'), 'dark');
    } finally { await app.quit(); }
  });
});
