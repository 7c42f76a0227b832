// The window, its embedded page, the bridge and the unlock screen, in the real
// program. One profile goes through first run, unlocking, errors and closing;
// a second start of the same profile checks what has to survive a restart.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { alive, App, BINARY, cli, CliSession, Profile, shownNotifications, sleep, waitFor } from './app.mjs';
import { freePort, Keys } from './webdriver.mjs';

const PASS = 'horse battery 7';
const profile = new Profile('window');

describe('first start', () => {
  let app;
  before(async () => { app = await App.launch(profile); });
  after(async () => { await app?.quit(); });

  test('window: title, inner size, icon; the page comes from the embedded assets', async () => {
    const [win] = app.xWindows();
    assert.ok(win, 'the program shows an X window');
    assert.equal(execFileSync('xdotool', ['getwindowname', win], { encoding: 'utf8' }).trim(), 'marrowlark');
    const geometry = execFileSync('xdotool', ['getwindowgeometry', win], { encoding: 'utf8' });
    assert.match(geometry, /Geometry: 1000x700/);
    assert.deepEqual(await app.exec('return [innerWidth, innerHeight]'), [1000, 700]);
    const hints = execFileSync('xprop', ['-id', win, 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
    const min = hints.match(/minimum size: (\d+) by (\d+)/);
    const max = hints.match(/maximum size: (\d+) by (\d+)/);
    assert.ok(!max || Number(max[1]) > 1000, `the window can grow: ${hints}`);
    assert.ok(!min || Number(min[1]) < 1000, `the window can shrink: ${hints}`);
    assert.match(execFileSync('xprop', ['-id', win, '_NET_WM_ICON'], { encoding: 'utf8' }), /^_NET_WM_ICON\(CARDINAL\) =/, 'the window has an icon');
    assert.equal(await app.s.title(), 'marrowlark');

    const url = new URL(await app.s.url());
    assert.ok(!['http:', 'https:', 'file:', 'data:'].includes(url.protocol), `page served from ${url}`);
    const assets = await app.execAsync(`
      const out = {};
      for (const p of ['index.html', 'app.js', 'style.css', 'marrowlark.png', 'no-such-file.js']) {
        try {
          const r = await fetch(new URL(p, location.href));
          const body = await r.arrayBuffer();
          out[p] = { status: r.status, type: r.headers.get('content-type'), size: body.byteLength };
        } catch (e) { out[p] = { failed: String(e) }; }
      }
      return out;`);
    const a = assets.ok;
    assert.match(a['index.html'].type, /^text\/html/);
    assert.match(a['app.js'].type, /javascript/);
    assert.match(a['style.css'].type, /^text\/css/);
    assert.match(a['marrowlark.png'].type, /^image\/png/);
    for (const p of ['index.html', 'app.js', 'style.css', 'marrowlark.png']) {
      assert.equal(a[p].status, 200, p);
      assert.ok(a[p].size > 100, `${p} has a body`);
    }
    assert.ok(a['no-such-file.js'].failed || a['no-such-file.js'].status >= 400, 'a missing asset is not served');
    app.screenshot('first-start');
  });

  // A server on the loopback interface stands for the network.
  async function withServer(fn) {
    let hits = 0;
    const server = http.createServer((req, res) => { hits++; res.end('<title>elsewhere</title>'); });
    const port = await freePort();
    await new Promise((r) => server.listen(port, '127.0.0.1', r));
    try { await fn(`http://127.0.0.1:${port}/`, () => hits); } finally { server.close(); }
  }

  test('navigation away from the program is refused', async () => {
    await withServer(async (url, hits) => {
      const before = await app.s.url();
      await app.exec(`setTimeout(() => { location.href = '${url}'; }, 0);`);
      await sleep(700);
      assert.equal(await app.s.url(), before);
      assert.equal(await app.s.title(), 'marrowlark');
      assert.equal(hits(), 0, 'the navigation sent no request');
    });
  });

  test('the page loads nothing from the network', async () => {
    await withServer(async (url, hits) => {
      await app.execAsync(`await new Promise((resolve) => {
        const i = new Image(); i.onload = i.onerror = resolve; i.src = '${url}pixel.png'; });
        await fetch('${url}data.json').catch(() => null);`);
      assert.equal(hits(), 0, 'no request reached the outside server');
    });
  });

  test('bridge: program facts, a command round trip and command errors as plain strings', async () => {
    const facts = await app.execAsync(`const m = window.marrowlark.app;
      return [await m.getName(), await m.getVersion(), await m.getIdentifier()];`);
    assert.deepEqual(facts.ok, ['marrowlark', '0.1.0', 'local.marrowlark']);
    assert.deepEqual(await app.invoke('close_db', {}), { ok: null });
    assert.deepEqual(await app.invoke('page_count', {}), { rejected: 'no database is open' });
    assert.deepEqual(await app.invoke('import_encrypted', { passphrase: 'x', data: 'y' }), { rejected: 'database not open' });
    const unknown = await app.invoke('no_such_command', {});
    assert.equal(typeof unknown.rejected, 'string', 'an unknown command is rejected with a string');
    assert.match(unknown.rejected, /no_such_command/);
    for (const id of [1.5, -1, '1']) {
      const bad = await app.invoke('get', { id });
      assert.equal(typeof bad.rejected, 'string', `id ${JSON.stringify(id)} is rejected with a string`);
      assert.match(bad.rejected, /\bid\b/, `the message names the argument (${bad.rejected})`);
    }
  });

  test('step 1: masked fields, validation, the setup marker', async () => {
    assert.equal(await app.visible('unlock-step1'), true);
    assert.equal(await app.visible('unlock-step2'), false);
    assert.equal(await app.visible('unlock-loading'), false);
    assert.equal(await app.visible('app'), false);
    assert.equal(await app.activeId(), 'unlock-pass');
    const fields = await app.exec(`return ['unlock-pass', 'unlock-pass2', 'unlock-db-pass'].map((id) => {
      const e = document.getElementById(id);
      return [e.type, getComputedStyle(e).webkitTextSecurity, e.getAttribute('autocomplete')];
    });`);
    for (const f of fields) assert.deepEqual(f, ['text', 'disc', 'off']);

    for (const [pass, pass2, message] of [
      ['', '', 'Password is required.'],
      ['', 'only the second', 'Password is required.'],
      ['secret one', 'secret two', 'Passwords do not match.'],
    ]) {
      await app.clearAndType('unlock-pass', pass);
      await app.clearAndType('unlock-pass2', pass2);
      await app.click('unlock-btn');
      assert.equal(await app.text('unlock-error'), message);
      assert.equal(await app.storage('ml-setup-done'), null, 'nothing stored after a refused step 1');
      assert.equal(await app.visible('unlock-step1'), true);
    }
    app.screenshot('step1-error');
    await app.finishSetup();
    assert.equal(await app.storage('ml-setup-done'), '1');
    assert.equal(await app.visible('unlock-step1'), false);
    assert.equal(await app.activeId(), 'unlock-path');
    assert.equal(await app.value('unlock-pass'), '');
    assert.equal(await app.value('unlock-pass2'), '');
    assert.equal(await app.text('unlock-btn'), 'Continue');
    assert.equal(await app.value('unlock-path'), 'mynotes');
  });

  test('step 2: location text follows the name; empty name or passphrase is refused without a call', async () => {
    const where = (n) => `~/.local/share/local.marrowlark/${n}.ml`;
    assert.equal(await app.text('file-location-path'), where('mynotes'));
    await app.clearAndType('unlock-path', 'Wo');
    assert.equal(await app.text('file-location-path'), where('Wo'));
    await app.type('unlock-path', 'rk');
    assert.equal(await app.text('file-location-path'), where('Work'));
    await app.clearAndType('unlock-path', 'x');
    await app.type('unlock-path', Keys.BACKSPACE);
    assert.equal(await app.text('file-location-path'), where('mynotes'), 'an empty name shows the default');

    await app.recordCalls();
    await app.clearAndType('unlock-path', '   ');
    await app.clearAndType('unlock-db-pass', PASS);
    await app.click('unlock-db-btn');
    assert.equal(await app.text('unlock-db-error'), 'Name is required.');
    await app.clearAndType('unlock-path', 'alpha');
    await app.clearAndType('unlock-db-pass', '');
    await app.click('unlock-db-btn');
    assert.equal(await app.text('unlock-db-error'), 'Passphrase is required.');
    assert.deepEqual(await app.calls('open_db'), []);
  });

  test('step 2: the location shows the file that really opens, and says when a name maps to another', async () => {
    const where = (n) => `~/.local/share/local.marrowlark/${n}.ml`;
    // Typed as an input method would put it in (WebDriver types no CJK).
    const enter = (name) => app.exec(`const f = document.getElementById('unlock-path');
      f.value = arguments[0]; f.dispatchEvent(new Event('input', { bubbles: true }));`, name);
    for (const [name, file, noted] of [
      ['日記', 'default', true],
      ['My Notes!', 'MyNotes', true],
      ['  work  ', 'work', false],
      ['a-b_C9', 'a-b_C9', false],
    ]) {
      await enter(name);
      assert.equal(await app.text('file-location-path'), where(file), name);
      assert.equal(await app.visible('unlock-path-note'), noted, name);
      if (noted) {
        assert.match(await app.text('unlock-path-note'), new RegExp(`^This name opens the file ${file}\\.ml: `));
      }
    }
    await enter('日記');
    app.screenshot('location-note-dark');
    await app.exec("document.documentElement.dataset.theme = 'light'");
    app.screenshot('location-note-light');
    await app.exec("document.documentElement.dataset.theme = 'dark'");
    // What the page shows is what the command layer opens.
    const info = await app.must('open_db', { name: '日記', passphrase: PASS });
    assert.equal(info.path, profile.dbPath('default'));
    await app.must('close_db', {});
    fs.rmSync(profile.dbPath('default'));
    await enter('alpha');
    assert.equal(await app.visible('unlock-path-note'), false);
  });

  test('without the bridge every call fails at once and the location is browser storage', async () => {
    await app.exec('window.__mlSaved = window.marrowlark; window.marrowlark = undefined;');
    try {
      await app.clearAndType('unlock-path', 'alpha');
      assert.equal(await app.text('file-location-path'), 'Browser storage (OPFS): ml-alpha.json');
      await app.clearAndType('unlock-db-pass', PASS);
      await app.click('unlock-db-btn');
      const err = await waitFor(() => app.text('unlock-db-error'), { what: 'an error' });
      assert.match(err, /bridge/i);
      assert.equal(await app.text('unlock-db-btn'), 'Unlock');
    } finally {
      await app.exec('window.marrowlark = window.__mlSaved;');
    }
  });

  test('unlocking a new database: the passphrase is asked twice, a mismatch is refused before open_db, '
    + 'Enter makes one call, the window stays responsive meanwhile', async () => {
    await app.recordCalls();
    await app.clearAndType('unlock-path', 'alpha');
    // Shown as the name is typed, before the passphrase.
    await app.waitText('unlock-db-reason', 'A new database: type its passphrase again.');
    assert.equal(await app.visible('unlock-db-confirm'), true);
    await app.clearAndType('unlock-db-pass', PASS + Keys.ENTER);
    assert.equal(await app.activeId(), 'unlock-db-pass2', 'Enter goes on to the second field');
    app.screenshot('confirm-new');
    await app.type('unlock-db-pass2', `${PASS}x${Keys.ENTER}`);
    await app.waitText('unlock-db-error', 'Passphrases do not match.');
    app.screenshot('confirm-mismatch');
    assert.deepEqual(await app.calls('open_db'), []);
    assert.equal(fs.existsSync(profile.dbPath('alpha')), false);
    assert.deepEqual([await app.value('unlock-db-pass'), await app.value('unlock-db-pass2')], ['', '']);
    assert.equal(await app.activeId(), 'unlock-db-pass');

    await app.type('unlock-db-pass', PASS + Keys.ENTER);
    await app.type('unlock-db-pass2', PASS + Keys.ENTER);
    // The key derivation takes a good part of a second; the page must be able
    // to paint its busy state and answer scripts in the meantime.
    const busy = await app.exec(`const b = document.getElementById('unlock-db-btn'); return [b.textContent, b.disabled];`);
    assert.deepEqual(busy, ['Unlocking...', true]);
    app.screenshot('unlocking');
    await app.waitVisible('app');
    assert.equal((await app.calls('open_db')).length, 1);
    assert.deepEqual((await app.calls('open_db'))[0].args, { name: 'alpha', passphrase: PASS });
    assert.equal(await app.visible('unlock'), false);
    assert.equal(await app.text('db-path'), profile.dbPath('alpha'));
    assert.ok(fs.existsSync(profile.dbPath('alpha')));
    await app.waitText('status', 'Database opened.');
    assert.equal(await app.value('unlock-db-pass'), '');
    assert.equal(await app.visible('ml-owner-widget'), true);
    app.screenshot('workspace-empty');

    const id = await app.must('put', { collection: 'notes', payload: 'alpha secret text' });
    assert.equal(id, 1);
    // Key order as the page sees it (WebDriver's own transfer reorders keys).
    const rec = await app.execAsync('const r = await window.marrowlark.invoke("get", { id: args[0] }); return [Object.keys(r), r.payload];', id);
    assert.deepEqual(rec.ok, [['id', 'collection', 'created_at', 'updated_at', 'deleted', 'payload'], 'alpha secret text']);
  });

  test('Close goes back to step 2 with the default name and the passphrase focused', async () => {
    await app.click('btn-close');
    await app.waitVisible('unlock');
    assert.equal(await app.visible('app'), false);
    assert.equal(await app.visible('unlock-step2'), true);
    assert.equal(await app.visible('unlock-step1'), false);
    assert.equal(await app.value('unlock-path'), 'mynotes');
    assert.equal(await app.activeId(), 'unlock-db-pass');
    assert.equal(await app.visible('ml-owner-widget'), true, 'the owner widget stays');
    assert.deepEqual(await app.invoke('page_count', {}), { rejected: 'no database is open' });
  });

  test('an empty database asks twice too, a mismatch is refused before open_db; one with notes asks once', async () => {
    await app.must('open_db', { name: 'empty', passphrase: 'first' });  // created, nothing saved
    await app.must('close_db', {});
    await app.recordCalls();
    await app.clearAndType('unlock-path', 'empty');
    // (While the name is typed, its beginnings are names without a database.)
    await app.waitText('unlock-db-reason', 'An empty database: type its passphrase again.');
    assert.equal(await app.visible('unlock-db-confirm'), true);
    await app.clearAndType('unlock-db-pass', `secnod${Keys.ENTER}`);
    await app.type('unlock-db-pass2', `second${Keys.ENTER}`);
    await app.waitText('unlock-db-error', 'Passphrases do not match.');
    app.screenshot('confirm-empty-mismatch');
    assert.deepEqual(await app.calls('open_db'), []);
    // The same typing without the second field: a name with notes opens at once.
    await app.clearAndType('unlock-path', 'alpha');
    await waitFor(async () => !(await app.visible('unlock-db-confirm')), { what: 'the second field to go' });
    await app.clearAndType('unlock-db-pass', PASS + Keys.ENTER);
    await app.waitVisible('app');
    assert.equal((await app.calls('open_db')).length, 1);
    await app.click('btn-close');
    await app.waitVisible('unlock');
  });

  test('a wrong passphrase is shown verbatim and the passphrase cleared', async () => {
    const expected = cli(profile, ['--db', 'alpha', 'page_count'], { passphrase: 'not it' });
    assert.notEqual(expected.status, 0);
    const err = await app.unlock('alpha', 'not it', { expectError: true });
    assert.equal(err, expected.stderr.trim());
    assert.equal(await app.value('unlock-db-pass'), '');
    assert.equal(await app.text('unlock-db-btn'), 'Unlock');
    assert.equal(await app.visible('unlock-step2'), true);
    app.screenshot('wrong-passphrase');
  });

  test('a database held by another process is refused verbatim', async () => {
    const holder = new CliSession(profile);
    try {
      const opened = await holder.send('open_db', { name: 'alpha', passphrase: PASS });
      assert.ok(opened.ok, JSON.stringify(opened));
      const expected = cli(profile, ['--db', 'alpha', 'page_count'], { passphrase: PASS });
      assert.notEqual(expected.status, 0);
      const err = await app.unlock('alpha', PASS, { expectError: true });
      assert.equal(err, expected.stderr.trim());
      assert.equal(await app.visible('app'), false);
    } finally {
      await holder.end();
    }
  });

  test('unlocking an existing database, then another: nothing of the first remains', async () => {
    await app.unlock('alpha', PASS);
    await app.waitText('note-count', '1 note');
    await (await app.s.find('#note-list > *')).click();
    await waitFor(async () => (await app.value('editor-text')) === 'alpha secret text', { what: 'the note in the editor' });
    await app.type('editor-text', ' unsaved');
    await app.click('btn-close');
    assert.equal(await app.s.openAlert(), null, 'Close asks nothing');
    await app.waitVisible('unlock');

    await app.unlock('beta', PASS);
    await app.waitText('status', 'Database opened.');
    assert.equal(await app.text('db-path'), profile.dbPath('beta'));
    assert.equal(await app.text('note-count'), '0 notes');
    assert.equal(await app.exec("return document.getElementById('note-list').children.length"), 0);
    assert.equal(await app.visible('editor-active'), false);
    assert.equal(await app.visible('editor-empty'), true);
    assert.equal(await app.value('editor-text'), '');
    assert.equal(await app.exec("return document.body.innerText.includes('alpha secret')"), false);
    app.screenshot('second-database');
  });

  test('file access: own folders and picked paths only', async () => {
    const write = (p, text) => app.execAsync('return window.marrowlark.fs.writeTextFile(args[0], args[1]);', p, text);
    const read = (p) => app.execAsync('return window.marrowlark.fs.readTextFile(args[0]);', p);

    const outside = profile.file('outside.txt');
    const targetDir = profile.file('target');
    fs.mkdirSync(targetDir);
    fs.writeFileSync(path.join(targetDir, 'secret.txt'), 'outside secret');
    fs.symlinkSync(targetDir, path.join(profile.dataDir, 'link'));
    const webviewFile = path.join(profile.dataDir, 'webview', 'planted.txt');
    assert.ok(fs.existsSync(path.dirname(webviewFile)), 'the webview data lives below the data folder');
    fs.writeFileSync(webviewFile, 'webview data', { mode: 0o600 });

    for (const [what, p] of [
      ['outside the program folders', outside],
      ['a ".." escape', `${profile.dataDir}/../escape.txt`],
      ['a symlink leading outside', path.join(profile.dataDir, 'link', 'secret.txt')],
      ['the webview data folder', webviewFile],
    ]) {
      const w = await write(p, 'overwritten');
      assert.equal(typeof w.rejected, 'string', `write to ${what} is refused`);
      assert.ok(w.rejected.includes(p), `the refusal names the path as given: ${w.rejected}`);
      const r = await read(p);
      assert.equal(typeof r.rejected, 'string', `read of ${what} is refused`);
    }
    assert.ok(!fs.existsSync(outside));
    assert.ok(!fs.existsSync(path.join(profile.dataHome, 'escape.txt')));
    assert.equal(fs.readFileSync(path.join(targetDir, 'secret.txt'), 'utf8'), 'outside secret');
    assert.equal(fs.readFileSync(webviewFile, 'utf8'), 'webview data');

    const own = path.join(profile.dataDir, 'own.txt');
    assert.deepEqual(await write(own, 'grüße\nzwei'), { ok: null });
    assert.equal(fs.readFileSync(own, 'utf8'), 'grüße\nzwei');
    assert.deepEqual(await read(own), { ok: 'grüße\nzwei' });
    const missing = await read(path.join(profile.dataDir, 'missing.txt'));
    assert.ok(typeof missing.rejected === 'string' && missing.rejected.includes('missing.txt'), JSON.stringify(missing));

    // A pick in a dialog opens that path, and only that one.
    profile.answerDialogs(outside);
    const picked = await app.execAsync(`return window.marrowlark.dialog.save({ defaultPath: 'outside.txt',
      filters: [{ name: 'Text', extensions: ['txt'] }] });`);
    assert.deepEqual(picked, { ok: outside });
    assert.deepEqual(profile.pendingAnswers(), []);
    assert.deepEqual(await write(outside, 'picked'), { ok: null });
    assert.equal(fs.readFileSync(outside, 'utf8'), 'picked');
    assert.deepEqual(await read(outside), { ok: 'picked' });
    assert.equal(typeof (await write(profile.file('outside2.txt'), 'x')).rejected, 'string');

    profile.answerDialogs(null, profile.file('later.txt'));
    assert.deepEqual(await app.execAsync('return window.marrowlark.dialog.open({ multiple: false, directory: false });'), { ok: null });
    assert.deepEqual(profile.pendingAnswers(), [profile.file('later.txt')]);
    profile.answerDialogs();
    assert.deepEqual(await app.execAsync('return window.marrowlark.dialog.open({});'), { ok: null });
    assert.deepEqual(await app.execAsync("return window.marrowlark.dialog.message('Hello', { title: 'marrowlark' });"), { ok: null });
  });

  test('notifications reach the notification server', async () => {
    const r = await app.execAsync(`const n = window.marrowlark.notification;
      const before = await n.isPermissionGranted();
      const asked = await n.requestPermission();
      await n.send({ title: 'e2e title', body: 'e2e body <b>x</b>' });
      return [typeof before, asked, await n.isPermissionGranted()];`);
    assert.deepEqual(r.ok, ['boolean', 'granted', true]);
    await waitFor(() => shownNotifications().some((n) => n.summary === 'e2e title'), { what: 'the notification in dunst' });
    assert.equal(await app.s.title(), 'marrowlark', 'the window still answers');
  });

  test('a named pipe or an oversized file picked for reading is refused at once', async () => {
    const read = (p) => app.execAsync('return window.marrowlark.fs.readTextFile(args[0]);', p);
    const fifo = profile.file('picked.pipe');
    execFileSync('mkfifo', [fifo]);
    const huge = profile.file('huge.json');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 64 * 1024 * 1024 + 1);  // sparse: no disk used
    for (const [p, message] of [
      [fifo, `cannot read "${fifo}": it is a named pipe, not a regular file`],
      [huge, `cannot read "${huge}": it is larger than 64 MiB (67108864 bytes), the most the window reads; import larger files with marrowlark-cli`],
    ]) {
      profile.answerDialogs(p);
      assert.deepEqual(await app.execAsync('return window.marrowlark.dialog.open({});'), { ok: p });
      assert.deepEqual(await read(p), { rejected: message });
    }
    assert.equal(await app.s.title(), 'marrowlark', 'the window still answers');
  });

  test('closing the window ends the program', async () => {
    const [win] = app.xWindows();
    execFileSync('xdotool', ['windowclose', win]);
    await waitFor(() => !alive(app.pid), { timeout: 5000, what: 'the program to end after its window closed' });
  });

  test('everything the window and its web processes created below the program\'s folders is private', () => {
    const open = [];
    let storage = 0;
    const walk = (p) => {
      const st = fs.lstatSync(p);
      if (st.isSymbolicLink()) return;  // planted by the file-access test
      if ((st.mode & 0o077) !== 0) open.push(`${p} ${(st.mode & 0o777).toString(8)}`);
      if (st.isDirectory()) for (const e of fs.readdirSync(p)) walk(path.join(p, e));
      else if (/localstorage/i.test(p)) storage++;
    };
    for (const home of [profile.dataHome, profile.configHome, profile.cacheHome, path.join(profile.home, '.local/state')]) {
      const dir = path.join(home, 'local.marrowlark');
      if (fs.existsSync(dir)) walk(dir);
    }
    assert.ok(storage > 0, 'the local storage (which holds the owner code) was written and walked');
    assert.deepEqual(open, []);
  });
});

describe('second start of the same installation', () => {
  let app;
  before(async () => { app = await App.launch(profile); });
  after(async () => { await app?.quit(); });

  test('step 2 comes first; the database closed with the window opens with its note', async () => {
    assert.equal(await app.visible('unlock-step1'), false);
    assert.equal(await app.visible('unlock-step2'), true);
    assert.equal(await app.activeId(), 'unlock-path');
    assert.equal(await app.storage('ml-setup-done'), '1');
    app.screenshot('restart-step2');
    await app.unlock('alpha', PASS);
    await app.waitText('note-count', '1 note');
    assert.ok((await app.text('note-list')).includes('Alpha secret text'));
  });

  test('Ctrl+Q ends the program, also while the editor has the focus', async () => {
    await app.click('btn-new');
    await waitFor(async () => (await app.activeId()) === 'editor-text', { what: 'the editor focused' });
    const [win] = app.xWindows();
    // Typed as a user types it (XTEST, to the focused window): the key release
    // then goes to whatever is left, not to a window that is already gone.
    execFileSync('xdotool', ['windowfocus', '--sync', win]);
    execFileSync('xdotool', ['key', 'ctrl+q']);
    await waitFor(() => !alive(app.pid), { timeout: 5000, what: 'the program to end after Ctrl+Q' });
  });
});

describe('a data folder moved by XDG_DATA_HOME', () => {
  const moved = new Profile('moved');
  const dataHome = moved.file('data elsewhere');
  let app;
  before(async () => {
    app = await App.launch(moved, { env: { XDG_DATA_HOME: dataHome } });
    await app.finishSetup();
  });
  after(async () => { await app?.quit(); });

  test('the location line shows the folder really used, and it is where the database opens', async () => {
    const where = (n) => `${dataHome}/local.marrowlark/${n}.ml`;
    assert.equal(await app.text('file-location-path'), where('mynotes'));
    await app.clearAndType('unlock-path', 'Moved');
    assert.equal(await app.text('file-location-path'), where('Moved'));
    app.screenshot('location-moved');
    const info = await app.must('open_db', { name: 'Moved', passphrase: PASS });
    assert.equal(info.path, where('Moved'));
    await app.must('close_db', {});
  });
});

describe('without a notification server', () => {
  let app;
  before(async () => { app = await App.launch(new Profile('nobus'), { env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } }); });
  after(async () => { await app?.quit(); });

  test('asking is denied and sending fails or does nothing; the program goes on', async () => {
    const r = await app.execAsync(`const n = window.marrowlark.notification;
      const asked = await n.requestPermission();
      let sent;
      try { await n.send({ title: 't', body: 'b' }); sent = 'resolved'; } catch (e) { sent = typeof e; }
      return [asked, sent];`);
    assert.equal(r.ok[0], 'denied');
    assert.ok(['resolved', 'string'].includes(r.ok[1]), JSON.stringify(r));
    assert.ok(alive(app.pid));
    assert.deepEqual(await app.invoke('page_count', {}), { rejected: 'no database is open' });
  });
});

test('without a display the program says so in one line and fails', async () => {
  const env = { ...new Profile('nodisplay').env() };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BINARY, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const status = await Promise.race([
    new Promise((r) => child.once('exit', (code) => r(code))),
    sleep(10000).then(() => { child.kill('SIGKILL'); return 'hung'; }),
  ]);
  assert.notEqual(status, 'hung');
  assert.notEqual(status, 0);
  const lines = stderr.trim().split('\n');
  assert.equal(lines.length, 1, `one line on standard error, got:\n${stderr}`);
  assert.match(lines[0], /display/i);
});

test('--help and --version print and end with status 0, without a display', async () => {
  const env = { ...new Profile('help').env() };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const [flag, pattern] of [['--help', /^marrowlark [0-9.]+: .*\n\nUsage: marrowlark \[--automation\]/], ['--version', /^marrowlark [0-9]+\.[0-9]+\.[0-9]+\n$/]]) {
    const out = execFileSync(BINARY, [flag], { env, encoding: 'utf8' });
    assert.match(out, pattern, flag);
  }
});
