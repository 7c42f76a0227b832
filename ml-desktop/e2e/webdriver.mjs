// A small client for the W3C WebDriver HTTP protocol, enough to drive the
// window through WebKitWebDriver: sessions, elements, scripts, keys, alerts.
import { spawn } from 'node:child_process';
import net from 'node:net';

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export const Keys = {
  ENTER: '\uE007',
  ESCAPE: '\uE00C',
  BACKSPACE: '\uE003',
  TAB: '\uE004',
  CONTROL: '\uE009',
  SHIFT: '\uE008',
};

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
    this.status = status;
  }
}

// Is the TCP port free on the loopback interface?
function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// First free port of the range "LO-HI" (ML_E2E_PORTS, default 4470-4499),
// skipping the ones this process already handed out.
const handedOut = new Set();
export async function freePort(range = process.env.ML_E2E_PORTS ?? '4470-4499') {
  const [lo, hi] = range.split('-').map(Number);
  for (let p = lo; p <= hi; p++) {
    if (handedOut.has(p)) continue;
    if (await portFree(p)) {
      handedOut.add(p);
      return p;
    }
  }
  throw new Error(`no free port in ${range}`);
}

async function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Drivers still running when the test process ends are stopped then; their
// handles do not keep the process alive.
const drivers = new Set();
process.on('exit', () => { for (const p of drivers) if (p.exitCode === null) p.kill('SIGKILL'); });

// Starts WebKitWebDriver on a free port with the given environment; resolves
// once it answers /status.
export async function startDriver({ env, driver = process.env.ML_E2E_DRIVER ?? 'WebKitWebDriver' } = {}) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const proc = spawn(driver, [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    let exited = false;
    drivers.add(proc);
    proc.once('exit', () => { exited = true; drivers.delete(proc); });
    proc.unref();
    proc.stderr.unref();
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100 && !exited; i++) {
      try {
        const res = await fetch(`${base}/status`);
        if (res.ok) return { proc, port, base, stderr: () => stderr };
      } catch { /* not listening yet */ }
      await sleep(50);
    }
    proc.kill('SIGKILL');
    if (!exited) throw new Error(`WebKitWebDriver did not come up on port ${port}: ${stderr}`);
  }
  throw new Error('WebKitWebDriver exited at start three times');
}

export async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = { value: { error: 'bad json', message: text } }; }
  if (!res.ok) throw new WebDriverError(method, path, res.status, json.value);
  return json.value;
}

export class Element {
  constructor(session, ref) { this.session = session; this.ref = ref; }
  toJSON() { return { [ELEMENT_KEY]: this.ref }; }
  cmd(method, sub, body) { return this.session.cmd(method, `/element/${this.ref}${sub}`, body); }
  click() { return this.cmd('POST', '/click', {}); }
  clear() { return this.cmd('POST', '/clear', {}); }
  type(text) { return this.cmd('POST', '/value', { text }); }
  text() { return this.cmd('GET', '/text'); }
  property(name) { return this.cmd('GET', `/property/${name}`); }
  attribute(name) { return this.cmd('GET', `/attribute/${name}`); }
  displayed() { return this.cmd('GET', '/displayed'); }
  enabled() { return this.cmd('GET', '/enabled'); }
}

function wrapElements(v, session) {
  if (Array.isArray(v)) return v.map((x) => wrapElements(x, session));
  if (v && typeof v === 'object') {
    if (ELEMENT_KEY in v) return new Element(session, v[ELEMENT_KEY]);
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, wrapElements(x, session)]));
  }
  return v;
}

export class Session {
  constructor(base, id, capabilities) { this.base = base; this.id = id; this.capabilities = capabilities; }

  static async create(base, capabilities) {
    const v = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, v.sessionId, v.capabilities);
  }

  cmd(method, path, body) { return request(this.base, method, `/session/${this.id}${path}`, body); }

  title() { return this.cmd('GET', '/title'); }
  url() { return this.cmd('GET', '/url'); }
  windowRect() { return this.cmd('GET', '/window/rect'); }
  refresh() { return this.cmd('POST', '/refresh', {}); }
  async find(css) {
    return new Element(this, (await this.cmd('POST', '/element', { using: 'css selector', value: css }))[ELEMENT_KEY]);
  }
  async findAll(css) {
    const v = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return v.map((e) => new Element(this, e[ELEMENT_KEY]));
  }
  byId(id) { return this.find(`#${id}`); }
  async activeId() { return this.exec('return document.activeElement && document.activeElement.id'); }

  // Runs `body` as a function body in the page with `args` as `arguments`.
  async exec(body, ...args) {
    return wrapElements(await this.cmd('POST', '/execute/sync', { script: body, args }), this);
  }
  // Runs an async function body; its resolved value is the answer. Rejections
  // come back as {__rejected: value} so the test can look at them.
  async execAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: v === undefined ? null : v }),
              (e) => done({ rejected: typeof e === 'string' ? e : { isError: e instanceof Error, message: String(e && e.message || e), type: typeof e } }));`;
    return wrapElements(await this.cmd('POST', '/execute/async', { script, args }), this);
  }

  // A key pressed with the given modifier, or array of modifiers, held (e.g. Ctrl+S).
  async chord(modifiers, key) {
    const held = [modifiers].flat();
    await this.cmd('POST', '/actions', {
      actions: [{
        type: 'key', id: 'kbd',
        actions: [
          ...held.map((value) => ({ type: 'keyDown', value })), { type: 'keyDown', value: key },
          { type: 'keyUp', value: key }, ...held.reverse().map((value) => ({ type: 'keyUp', value })),
        ],
      }],
    });
    await this.cmd('DELETE', '/actions');
  }

  async alertText() { return this.cmd('GET', '/alert/text'); }
  async acceptAlert() { return this.cmd('POST', '/alert/accept', {}); }
  async dismissAlert() { return this.cmd('POST', '/alert/dismiss', {}); }
  // Text of the open alert/confirm, or null when none is open.
  async openAlert() {
    try { return await this.alertText(); } catch (e) {
      if (e.error === 'no such alert') return null;
      throw e;
    }
  }

  async delete() { return this.cmd('DELETE', ''); }
}
