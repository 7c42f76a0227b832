// Starts the real marrowlark window under WebKitWebDriver and offers the page
// operations the end-to-end tests share. Expects DISPLAY and a session bus
// (scripts/e2e.sh provides both, with a notification server and an unlocked
// keyring); each profile is a throw-away HOME with its own XDG folders.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Keys, Session, startDriver } from './webdriver.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
export const BINARY = path.resolve(process.env.ML_E2E_BINARY ?? path.join(root, 'build/ml-desktop/marrowlark'));
export const CLI = path.resolve(process.env.ML_E2E_CLI ?? path.join(path.dirname(BINARY), 'marrowlark-cli'));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value; returns that value.
export async function waitFor(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(interval);
  }
}

// A throw-away user: HOME, the XDG folders and the dialog-answers file.
export class Profile {
  constructor(name = 'user') {
    const base = process.env.ML_E2E_TMP ?? os.tmpdir();
    this.root = fs.mkdtempSync(path.join(base, `ml-${name}-`));
    this.home = path.join(this.root, 'home');
    this.dataHome = path.join(this.home, '.local/share');
    this.configHome = path.join(this.home, '.config');
    this.cacheHome = path.join(this.home, '.cache');
    this.runtimeDir = path.join(this.root, 'run');
    for (const d of [this.dataHome, this.configHome, this.cacheHome, this.runtimeDir]) fs.mkdirSync(d, { recursive: true });
    fs.chmodSync(this.runtimeDir, 0o700);
    this.answersFile = path.join(this.root, 'dialog-answers.json');
    this.dataDir = path.join(this.dataHome, 'local.marrowlark');
  }

  env(extra = {}) {
    return {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: this.configHome,
      XDG_CACHE_HOME: this.cacheHome,
      XDG_RUNTIME_DIR: this.runtimeDir,
      MARROWLARK_DIALOG_ANSWERS: this.answersFile,
      ...extra,
    };
  }

  // Answers for the next open/save dialogs: a path is a pick, null a cancel.
  answerDialogs(...answers) { fs.writeFileSync(this.answersFile, JSON.stringify(answers)); }
  pendingAnswers() {
    try { return JSON.parse(fs.readFileSync(this.answersFile, 'utf8')); } catch { return []; }
  }
  file(name) { return path.join(this.root, name); }
  dbPath(name) { return path.join(this.dataDir, `${name}.ml`); }
}

function childPids(pid) {
  try {
    return execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' })
      .split('\n').map((s) => Number(s.trim())).filter(Boolean);
  } catch { return []; }
}

// True while the process exists and is not a zombie.
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch { return false; }
}

let shotCounter = 0;

export class App {
  // Starts the driver with the profile's environment and opens a session,
  // which starts the program with --automation; waits for the page.
  static async launch(profile = new Profile(), { env = {} } = {}) {
    const app = new App();
    app.profile = profile;
    app.driver = await startDriver({ env: profile.env(env) });
    try {
      app.s = await Session.create(app.driver.base, {
        'webkitgtk:browserOptions': { binary: BINARY, args: ['--automation'] },
      });
      app.pid = childPids(app.driver.proc.pid)[0];
      await waitFor(() => app.s.exec(
        "return document.readyState === 'complete' && !!document.getElementById('unlock') && !!window.marrowlark"),
      { what: 'the page to load' });
    } catch (e) {
      await app.quit();
      e.message += `\n--- driver stderr:\n${app.driver.stderr()}`;
      throw e;
    }
    return app;
  }

  // Ends the session (which ends the program) and the driver.
  async quit() {
    if (this.s) {
      try { await this.s.delete(); } catch { /* the window may be gone already */ }
      this.s = null;
    }
    if (this.pid && alive(this.pid)) {
      await waitFor(() => !alive(this.pid), { timeout: 3000, what: 'the program to end' }).catch(() => process.kill(this.pid, 'SIGKILL'));
    }
    if (this.driver && this.driver.proc.exitCode === null) {
      const gone = new Promise((r) => this.driver.proc.once('exit', r));
      this.driver.proc.kill('SIGTERM');
      await Promise.race([gone, sleep(2000)]);
    }
  }

  // The program's mapped top-level X windows titled "marrowlark".
  xWindows() {
    let ids = [];
    try {
      ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^marrowlark$'], { encoding: 'utf8' })
        .split('\n').filter(Boolean);
    } catch { return []; }
    return ids.filter((w) => {
      try { return Number(execFileSync('xdotool', ['getwindowpid', w], { encoding: 'utf8' })) === this.pid; } catch { return false; }
    });
  }

  // Screenshot of the whole X display (WebDriver's own screenshot hangs on an
  // idle page in this setup), kept when ML_E2E_SHOTS names a directory.
  screenshot(name) {
    const dir = process.env.ML_E2E_SHOTS;
    if (!dir) return null;
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${String(++shotCounter).padStart(2, '0')}-${name}.png`);
    execFileSync('import', ['-window', 'root', file]);
    return file;
  }

  // ---- page helpers -------------------------------------------------------

  exec(body, ...args) { return this.s.exec(body, ...args); }
  execAsync(body, ...args) { return this.s.execAsync(body, ...args); }
  el(id) { return this.s.byId(id); }
  async click(id) { return (await this.el(id)).click(); }
  async type(id, text) { return (await this.el(id)).type(text); }
  async clearAndType(id, text) {
    const e = await this.el(id);
    await e.clear();
    if (text) await e.type(text);
  }
  text(id) { return this.exec('const e = document.getElementById(arguments[0]); return e ? e.textContent : null;', id); }
  value(id) { return this.exec('return document.getElementById(arguments[0]).value;', id); }
  // Rendered and not hidden by itself or an ancestor.
  visible(id) {
    return this.exec(`const e = document.getElementById(arguments[0]);
      if (!e || e.getClientRects().length === 0) return false;
      return getComputedStyle(e).visibility !== 'hidden';`, id);
  }
  activeId() { return this.s.activeId(); }
  storage(key) { return this.exec('return localStorage.getItem(arguments[0]);', key); }
  setStorage(key, value) { return this.exec('localStorage.setItem(arguments[0], arguments[1]);', key, value); }

  // Calls a command through the bridge: {ok: answer} or {rejected: message}.
  invoke(cmd, args) { return this.execAsync('return window.marrowlark.invoke(args[0], args[1]);', cmd, args); }
  async must(cmd, args) {
    const r = await this.invoke(cmd, args);
    if (!('ok' in r)) throw new Error(`${cmd} failed: ${JSON.stringify(r.rejected)}`);
    return r.ok;
  }

  // Waits until the editor shows `text`, loaded: a note's text is fetched
  // when it is selected.
  waitEditor(text, what = 'the note in the editor') {
    return waitFor(async () => !(await this.visible('editor-loading')) && (await this.value('editor-text')) === text,
      { what }).catch(async (e) => {
      assert.equal(await this.value('editor-text'), text, what);
      throw e;
    });
  }

  // Wraps the bridge so that every command the page sends is recorded.
  recordCalls() {
    return this.exec(`
      if (!window.__mlOrigInvoke) window.__mlOrigInvoke = window.marrowlark.invoke;
      window.__mlCalls = [];
      window.marrowlark.invoke = function (cmd, args) {
        window.__mlCalls.push({ cmd, args });
        return window.__mlOrigInvoke.apply(this, arguments);
      };`);
  }
  calls(cmd) {
    return this.exec('return (window.__mlCalls || []).filter((c) => !arguments[0] || c.cmd === arguments[0]);', cmd ?? null);
  }

  async waitText(id, expected, timeout = 10000) {
    try {
      return await waitFor(async () => (await this.text(id)) === expected, { timeout, what: `#${id} to read ${JSON.stringify(expected)}` });
    } catch (e) {
      e.message += ` (it reads ${JSON.stringify(await this.text(id).catch(() => null))})`;
      throw e;
    }
  }
  async waitVisible(id, timeout = 10000) {
    try {
      return await waitFor(() => this.visible(id), { timeout, what: `#${id} to show` });
    } catch (e) {
      e.message += ` (status line: ${JSON.stringify(await this.text('status').catch(() => null))})`;
      throw e;
    }
  }

  // Waits for a window.confirm with `message` and answers it.
  async answerConfirm(message, accept) {
    const text = await waitFor(() => this.s.openAlert(), { what: `the question "${message}"` });
    assert.equal(text, message);
    if (accept) await this.s.acceptAlert(); else await this.s.dismissAlert();
  }

  // Clicks New and answers the id of the created note (history records take
  // ids too, so note ids are not consecutive).
  async newNote() {
    await this.click('btn-new');
    const status = await waitFor(async () => {
      const t = await this.text('status');
      return /^Created note #\d+$/.test(t) ? t : null;
    }, { what: 'a created note' });
    return Number(status.slice('Created note #'.length));
  }

  // Step 1 with a device password (when shown).
  async finishSetup(password = 'device pw 1') {
    await this.clearAndType('unlock-pass', password);
    await this.clearAndType('unlock-pass2', password);
    await this.click('unlock-btn');
    await this.waitVisible('unlock-step2');
  }

  // Step 2 by name and passphrase, confirmed with Enter (typed twice when the
  // screen asks for it again); waits for the workspace (or, with expectError,
  // for the error text, which it returns).
  async unlock(name, passphrase, { expectError = false } = {}) {
    await this.clearAndType('unlock-path', name);
    await this.clearAndType('unlock-db-pass', passphrase + Keys.ENTER);
    let confirmed = false;
    const confirm = async () => {
      if (confirmed || !(await this.visible('unlock-db-confirm')) || (await this.activeId()) !== 'unlock-db-pass2') return false;
      confirmed = true;
      await this.type('unlock-db-pass2', passphrase + Keys.ENTER);
      return true;
    };
    if (expectError) {
      return waitFor(async () => {
        await confirm();
        const err = await this.text('unlock-db-error');
        const busy = !(await (await this.el('unlock-db-btn')).enabled());
        return !busy && err ? err : null;
      }, { what: 'the unlock error' });
    }
    await waitFor(async () => { await confirm(); return this.visible('app'); }, { what: 'the workspace' });
    return null;
  }
}

// Runs marrowlark-cli --stdio with the profile's environment, keeping the
// process (and the database it opens) alive until end() is called.
export class CliSession {
  constructor(profile) {
    this.proc = spawn(CLI, ['--stdio'], { env: profile.env(), stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    let buf = '';
    this.proc.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = JSON.parse(buf.slice(0, i));
        buf = buf.slice(i + 1);
        const w = this.waiters.shift();
        if (w) w(line); else this.lines.push(line);
      }
    });
  }
  send(cmd, args) {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
      this.proc.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
    });
  }
  end() {
    return new Promise((resolve) => { this.proc.once('exit', resolve); this.proc.stdin.end(); });
  }
}

// One-shot marrowlark-cli run: {status, stdout, stderr}.
export function cli(profile, args, { passphrase } = {}) {
  try {
    const stdout = execFileSync(CLI, args, {
      env: profile.env(passphrase === undefined ? {} : { MARROWLARK_PASSPHRASE: passphrase }),
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
    });
    return { status: 0, stdout, stderr: '' };
  } catch (e) {
    return { status: e.status, stdout: e.stdout, stderr: e.stderr };
  }
}

// Notifications the notification server has shown (dunst's history).
// Closing them first moves the shown ones into the history.
export function shownNotifications() {
  try {
    execFileSync('dunstctl', ['close-all']);
    const h = JSON.parse(execFileSync('dunstctl', ['history'], { encoding: 'utf8' }));
    return h.data.flat().map((n) => ({ summary: n.summary?.data, body: n.body?.data }));
  } catch { return []; }
}
