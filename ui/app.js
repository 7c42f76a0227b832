// The marrowlark page: unlock screen, notes workspace, status panel, backups,
// import, owner code and theme. It reaches the program only through the
// global `window.marrowlark` bridge, looked up afresh at every call.
//
// The pure helpers at the top are exported so that they can be tested in Node;
// the document is touched only by start(), which runs when a document exists.
// Everything that comes from a note, a file or an error is put into the page as
// text (textContent / value), never as HTML.

export const APP_VERSION = '0.1.0';
export const NOTES = 'notes';
export const SEARCH_DEBOUNCE_MS = 150;
export const STATUS_CLEAR_MS = 4000;
export const PANEL_REFRESH_MS = 2000;
export const MODAL_HIDE_MS = 3200;
export const CHART_CAPACITY = 60;
export const LIST_WINDOW_FROM = 400;
const LIST_OVERSCAN = 12;
const LIST_PITCH_GUESS = 56;
export const OWNER_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export const BACKUP_DEFAULT_NAME = 'marrowlark-export.encrypted';
export const BRIDGE_MISSING = 'The marrowlark bridge is not available: open this page in the marrowlark window.';
// The longest note, in bytes of UTF-8, that can still be edited after it is
// saved: an update keeps the old text as history, which takes a third more
// room than the text. The engine's MAX_EDITABLE_PAYLOAD_LEN.
export const MAX_EDITABLE_NOTE_BYTES = 5800;
// The size counter near the editor shows from this share of the limit on.
export const NOTE_SIZE_SHOWN_FROM = 0.8;
// The longest text the status line holds, in characters; longer ones end in "…".
// Room for a message naming a long path; the line itself shows what fits.
export const STATUS_MAX_CHARS = 500;
// A backup's header is a short Base64 line written by this page (about 100
// characters); a longer one is not decoded.
export const BACKUP_HEADER_MAX_CHARS = 1024;

const KEY_SETUP = 'ml-setup-done';
const KEY_OWNER = 'ml-owner-code';
const KEY_THEME = 'ml-theme';

// ---------------------------------------------------------------------------
// Titles

export const TITLE_STOP_WORDS = new Set((
  'a an the and or but if then else of to in on at by for with from as is are was were be been ' +
  'being have has had do does did will would could should may might must can this that these ' +
  'those i you he she it we they me him her us them my your his its our their so very just also ' +
  'too not no yes there here when where why how what which who whom il lo la gli le un uno una e ' +
  'ed o od ma se di da con su per tra fra che chi cui non ne del della dei delle al alla ai alle ' +
  'dal dalla dai dalle nel nella nei nelle sul sulla sui sulle questo questa questi queste quello ' +
  'quella quelli quelle sono era erano essere avere ha hanno aveva avevano').split(' '));

const NOT_WORD = /[^\p{L}\p{N}\s]/gu;

/** The title of a note: up to four words of its first non-blank line. */
export function noteTitle(payload) {
  if (!payload) return '(empty)';
  let line = null;
  let start = 0;
  while (start <= payload.length) {
    let end = payload.indexOf('\n', start);
    if (end < 0) end = payload.length;
    const candidate = payload.slice(start, end);
    if (/\S/u.test(candidate)) { line = candidate; break; }
    start = end + 1;
  }
  if (line === null) return '(empty)';
  const words = line.toLowerCase().replace(NOT_WORD, ' ').split(/\s+/u).filter((w) => w !== '');
  if (words.length === 0) return '(empty)';
  const significant = words.filter((w) => !TITLE_STOP_WORDS.has(w));
  const chosen = (significant.length >= 4 ? significant : words).slice(0, 4).join(' ');
  const first = String.fromCodePoint(chosen.codePointAt(0));
  return first.toUpperCase() + chosen.slice(first.length);
}

/** "1 note", "0 notes", "12 notes". */
export function noteCountText(n) {
  return n === 1 ? `${n} note` : `${n} notes`;
}

/** A history preview: the first 80 characters, line feeds as spaces. */
export function previewText(payload) {
  const text = Array.from(payload || '').slice(0, 80).join('').replace(/\n/g, ' ');
  return text === '' ? '(empty)' : text;
}

// ---------------------------------------------------------------------------
// Dates (local time)

const pad2 = (n) => String(n).padStart(2, '0');

/** 2024-03-05 07:08 */
export function formatDateShort(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
         `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** 2024-03-05 07:08:09 */
export function formatDateLong(ms) {
  return `${formatDateShort(ms)}:${pad2(new Date(ms).getSeconds())}`;
}

/** The UTC date of an instant: 2024-03-05. */
export function utcDate(date = new Date()) {
  return date.toISOString().slice(0, 10);
}

// ---------------------------------------------------------------------------
// Where the database file lives, as shown on the unlock screen

/**
 * The file name a database name is stored under, as the program computes it:
 * only ASCII letters, digits, "-" and "_" are kept, "default" when nothing is
 * left. (The program works on UTF-8 bytes; no unit of a character outside
 * ASCII is one of those, in UTF-8 or UTF-16, so both keep the same.)
 */
export function sanitizeDbName(name) {
  const kept = String(name).replace(/[^A-Za-z0-9_-]/g, '');
  return kept === '' ? 'default' : kept;
}

/** The name the page sends when opening: the field's text without surrounding blanks. */
export function typedDbName(fieldValue) {
  return String(fieldValue).trim();
}

export function locationText(name, userAgent, bridgePresent) {
  const typed = typedDbName(name);
  const n = typed === '' ? 'mynotes' : sanitizeDbName(typed);
  const ua = userAgent || '';
  if (/android/i.test(ua)) return `/data/data/local.marrowlark/files/${n}.ml`;
  if (/iphone|ipad|ipod/i.test(ua)) return `Documents/${n}.ml`;
  if (!bridgePresent) return `Browser storage (OPFS): ml-${n}.json`;
  if (/windows/i.test(ua)) return `%APPDATA%\\local.marrowlark\\${n}.ml`;
  if (/mac/i.test(ua)) return `~/Library/Application Support/local.marrowlark/${n}.ml`;
  return `~/.local/share/local.marrowlark/${n}.ml`;
}

/** What the unlock screen says when a typed name is stored under another file name; '' when it is not. */
export function dbNameNote(name) {
  const typed = typedDbName(name);
  const file = sanitizeDbName(typed);
  if (typed === '' || file === typed) return '';
  return `This name opens the file ${file}.ml: a name keeps only the letters a–z and A–Z, digits, "-" and "_", ` +
    'so names that differ only in other characters share one file.';
}

// ---------------------------------------------------------------------------
// Owner code

const OWNER_CODE_FORM = /^[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/;

export function isValidOwnerCode(value) {
  return typeof value === 'string' && OWNER_CODE_FORM.test(value);
}

/**
 * A new owner code, XXXX-XXXX-XXXX-XXXX, every character uniform over the
 * alphabet. Random bytes at or above the largest multiple of the alphabet size
 * are drawn again, so no character is favoured.
 */
export function generateOwnerCode(fillRandom = (a) => globalThis.crypto.getRandomValues(a)) {
  const size = OWNER_ALPHABET.length;
  const limit = 256 - (256 % size);
  const chars = [];
  const bytes = new Uint8Array(32);
  while (chars.length < 16) {
    fillRandom(bytes);
    for (const b of bytes) {
      if (b < limit && chars.length < 16) chars.push(OWNER_ALPHABET[b % size]);
    }
  }
  return [0, 4, 8, 12].map((i) => chars.slice(i, i + 4).join('')).join('-');
}

const OWNER_SHORT_MULTIPLIER = 0x01000193;

/** The owner short of a code: 8 hex digits of a rolling hash over its UTF-16 units, hyphens left out. */
export function ownerShort(code) {
  const text = String(code).replace(/-/g, '');
  let h = 0;
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, OWNER_SHORT_MULTIPLIER) + text.charCodeAt(i)) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

/** The owner-code file: eight lines, no line feed at the end. */
export function ownerCodeFileText(code, date = utcDate()) {
  return [
    'MARROWLARK — OWNER CODE',
    '='.repeat(32),
    '',
    `Owner code:    ${code}`,
    `Owner short:   ${ownerShort(code)}`,
    `Generated:     ${date}`,
    '',
    'Conserva questo file in un posto sicuro.',
  ].join('\n');
}

export function ownerCodeFileName(code) {
  return `marrowlark-owner-code-${code}.txt`;
}

// ---------------------------------------------------------------------------
// Backup texts

function utf8ToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

function base64ToUtf8(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

/** The Base64 header of a version-2 backup; '' if it cannot be encoded. */
export function buildBackupHeader(date = utcDate()) {
  try {
    return utf8ToBase64(JSON.stringify({ title: 'marrowlark export', app: APP_VERSION, date, count: 0 }));
  } catch {
    return '';
  }
}

/** The decoded header object, or {} for anything that does not decode or is too long to be one. */
export function parseBackupHeader(b64) {
  if (typeof b64 !== 'string' || b64.length > BACKUP_HEADER_MAX_CHARS) return {};
  try {
    const value = JSON.parse(base64ToUtf8(b64));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

/** The body of the engine's answer: the text after "ML-ENCRYPTED:" when it is that marker and one line. */
export function backupBody(answer) {
  const m = /^ML-ENCRYPTED:([^\r\n]*)(?:\r?\n)?$/.exec(answer);
  return m ? m[1] : answer;
}

export function composeBackupV2(short, header, body) {
  return `ML-ENCRYPTED:2:${short}:${header}:${body}`;
}

const BACKUP_V2_FORM = /^ML-ENCRYPTED:2:([0-9a-f]{8}):([A-Za-z0-9+/=]+):([\s\S]+)$/;

/** {short, header, body} of a version-2 backup text, else null. */
export function parseBackupV2(text) {
  const m = BACKUP_V2_FORM.exec(text);
  return m ? { short: m[1], header: m[2], body: m[3] } : null;
}

/** 'v2', 'v1' or 'json': how an imported file is handled. */
export function importKind(text) {
  if (parseBackupV2(text)) return 'v2';
  if (text.startsWith('ML-ENCRYPTED:')) return 'v1';
  return 'json';
}

export function previewLine(header) {
  const title = header && header.title ? header.title : '?';
  const date = header && header.date ? header.date : '?';
  return `Anteprima: File: ${title} | ${date}`;
}

export function strangerQuestion(fileShort, ownShort) {
  return ['File di un altro owner.', '', `File owner: ${fileShort}`, `Your owner: ${ownShort}`, '',
    'Inserisci il codice owner condiviso dal proprietario:'].join('\n');
}

/** Number of bytes of a string in UTF-8, without building the bytes. */
export function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length &&
             (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
    else n += 3;  // including a lone surrogate, written as U+FFFD
  }
  return n;
}

export function sizeKb(exportText) {
  return Math.round(utf8Length(exportText) / 1024);
}

/**
 * The counter shown near the editor for a note of `bytes` bytes: null while
 * the note is well below the limit, else its text and whether the note is
 * too long to save.
 */
export function noteSizeCounter(bytes, max = MAX_EDITABLE_NOTE_BYTES) {
  if (bytes < Math.ceil(max * NOTE_SIZE_SHOWN_FROM)) return null;
  const over = bytes > max;
  return { text: `${bytes} / ${max} bytes${over ? ' — too long to save' : ''}`, over };
}

/** Why a note of `bytes` bytes is not saved, or '' when it can be. */
export function noteTooLongMessage(bytes, max = MAX_EDITABLE_NOTE_BYTES) {
  if (bytes <= max) return '';
  return `Failed to save: the note is ${bytes} bytes, more than the ${max} bytes (UTF-8) a note can hold.`;
}

/** A text cut to at most `max` characters, the last of them "…" when it was cut; never splits a character. */
export function clipText(text, max = STATUS_MAX_CHARS) {
  const s = String(text);
  if (s.length <= max) return s;  // UTF-16 units: never fewer than characters
  let end = 0;
  let cut = 0;
  for (let n = 0; n < max && end < s.length; n++) {
    if (n === max - 1) cut = end;
    end += s.codePointAt(end) > 0xffff ? 2 : 1;
  }
  return end >= s.length ? s : `${s.slice(0, cut)}…`;
}

// ---------------------------------------------------------------------------
// Long lists

/** [from, to) of the items to keep in a list scrolled to scrollTop, with `overscan` items either side. */
export function visibleRange(count, scrollTop, viewHeight, pitch, overscan) {
  const first = Math.floor(Math.max(0, scrollTop) / pitch);
  const last = Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / pitch);
  const from = Math.max(0, Math.min(count, first - overscan));
  const to = Math.min(count, Math.max(from, last + overscan));
  return [from, to];
}

// ---------------------------------------------------------------------------
// Status chart

export const CHART_SERIES = [
  { label: 'Pages', color: '#ff3b30' },
  { label: 'Records', color: '#00c853' },
  { label: 'Terms', color: '#ffaa00' },
  { label: 'KB', color: '#2979ff' },
];

/** Appends one value to each of the four series, keeping at most `capacity`. */
export function pushHistory(history, values, capacity = CHART_CAPACITY) {
  values.forEach((v, k) => {
    history[k].push(v);
    while (history[k].length > capacity) history[k].shift();
  });
  return history;
}

/** Everything the chart draws, in CSS pixels, for series drawn into a width × height box. */
export function chartGeometry(series, width, height) {
  const left = 4, right = 4, top = 4, bottom = 16;
  const pw = width - left - right;
  const ph = height - top - bottom;
  let max = 1;
  for (const s of series) for (const v of s) if (v > max) max = v;
  const grid = [0, 1 / 3, 2 / 3, 1].map((f) => top + ph * f);
  const lines = series.map((s, k) => ({
    color: CHART_SERIES[k].color,
    points: s.length < 2 ? [] : s.map((v, i) => [left + (i / (CHART_CAPACITY - 1)) * pw,
                                                  top + ph * (1 - v / max)]),
  }));
  const baseline = height - 4;
  const legend = CHART_SERIES.map((s, k) => {
    const x = 4 + 60 * k;
    return { color: s.color, label: s.label, square: [x, baseline - 6, 6, 6], text: [x + 9, baseline] };
  });
  return { top: max, plot: { x: left, y: top, width: pw, height: ph }, grid, lines, legend };
}

// ---------------------------------------------------------------------------
// Everything below runs only in a window.

/** The error text of a rejection: the bridge rejects with plain strings. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function bridgePresent() {
  return typeof window !== 'undefined' && !!window.marrowlark;
}

// Commands the user is waiting for. The status panel's refresh lets them go
// first: commands run one at a time in arrival order, so a panel command sent
// while a save is under way would make the save's next command wait for it.
const userCalls = { count: 0, waiters: [] };

function userCallDone() {
  userCalls.count--;
  if (userCalls.count === 0) userCalls.waiters.splice(0).forEach((wake) => wake());
}

/** Calls a command; fails at once when the page runs without the bridge. */
export function invoke(cmd, args = {}, { background = false } = {}) {
  if (!bridgePresent() || typeof window.marrowlark.invoke !== 'function') {
    return Promise.reject(new Error(BRIDGE_MISSING));
  }
  let call;
  try {
    call = Promise.resolve(window.marrowlark.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
  if (!background) {
    userCalls.count++;
    call.then(userCallDone, userCallDone);
  }
  return call;
}

/** A command of the status panel, sent once no command of the user is outstanding. */
async function invokeInBackground(cmd, args = {}) {
  while (userCalls.count > 0) await new Promise((wake) => userCalls.waiters.push(wake));
  return invoke(cmd, args, { background: true });
}

function hasFileDialogs() {
  const m = bridgePresent() ? window.marrowlark : null;
  return !!(m && m.dialog && m.fs && typeof m.dialog.save === 'function' &&
            typeof m.dialog.open === 'function' && typeof m.fs.writeTextFile === 'function' &&
            typeof m.fs.readTextFile === 'function');
}

function hasNotifications() {
  const m = bridgePresent() ? window.marrowlark : null;
  return !!(m && m.notification && typeof m.notification.send === 'function');
}

/** A picked path from an open dialog answer, which may be a string or an object holding it. */
export function pickedPath(answer) {
  if (answer == null) return null;
  if (typeof answer === 'string') return answer || null;
  if (Array.isArray(answer)) return pickedPath(answer[0]);
  if (typeof answer === 'object' && typeof answer.path === 'string') return answer.path || null;
  return null;
}

function storageGet(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}

function storageSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* the step simply shows again */ }
}

const $ = (id) => document.getElementById(id);
const show = (el, visible = true) => { el.hidden = !visible; };
const isShown = (el) => !el.hidden;

const state = {
  dbPath: null,
  dbOpen: false,
  session: 0,          // bumped when a database is opened or closed; late answers of an older one are dropped
  notes: [],
  byId: new Map(),
  items: new Map(),    // id -> { li, payload, updated } of the rendered list
  selectedId: null,
  unsaved: false,
  query: '',
  searchTimer: null,
  statusTimer: null,
  unlocking: false,
  statusBusy: false,
  chart: [[], [], [], []],
  modalTimer: null,
  prompt: null,
  pitch: 0,            // height of one list item with its margins, measured once
  paintQueued: false,
};

// ---------------------------------------------------------------------------
// Theme

function storedTheme() {
  const t = storageGet(KEY_THEME);
  return t === 'light' || t === 'dark' ? t : 'dark';
}

function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  storageSet(KEY_THEME, theme);
}

function toggleTheme() {
  const current = document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  applyTheme(current === 'dark' ? 'light' : 'dark');
}

// ---------------------------------------------------------------------------
// Status line

function setStatus(text, isError = false) {
  const el = $('status');
  el.textContent = clipText(text);
  el.classList.toggle('error', !!isError);
  el.style.fontWeight = isError ? '600' : '400';
  clearTimeout(state.statusTimer);
  state.statusTimer = null;
  if (text) {
    state.statusTimer = setTimeout(() => {
      el.textContent = '';
      el.classList.remove('error');
      el.style.fontWeight = '400';
      state.statusTimer = null;
    }, STATUS_CLEAR_MS);
  }
}

// ---------------------------------------------------------------------------
// Unlock flow

function setupDone() {
  return storageGet(KEY_SETUP) === '1';
}

function updateLocation() {
  const name = $('unlock-path').value;
  $('file-location-path').textContent = locationText(name, navigator.userAgent, bridgePresent());
  const note = dbNameNote(name);
  $('unlock-path-note').textContent = note;
  show($('unlock-path-note'), note !== '');
}

function showStep(step) {
  show($('unlock-step1'), step === 1);
  show($('unlock-step2'), step === 2);
  show($('unlock-loading'), false);
  $(step === 1 ? 'unlock-pass' : 'unlock-path').focus();
}

function unlockAction() {
  if (isShown($('unlock-step1'))) completeDeviceStep();
  else openDatabase();
}

function completeDeviceStep() {
  const pass = $('unlock-pass');
  const pass2 = $('unlock-pass2');
  const error = $('unlock-error');
  const btn = $('unlock-btn');
  if (pass.value === '') { error.textContent = 'Password is required.'; return; }
  if (pass.value !== pass2.value) { error.textContent = 'Passwords do not match.'; return; }
  error.textContent = '';
  btn.disabled = true;
  btn.textContent = 'Saving...';
  storageSet(KEY_SETUP, '1');
  pass.value = '';
  pass2.value = '';
  show($('unlock-step1'), false);
  show($('unlock-step2'), true);
  $('unlock-path').focus();
  btn.disabled = false;
  btn.textContent = 'Continue';
}

async function openDatabase() {
  if (state.unlocking) return;
  const name = typedDbName($('unlock-path').value);
  const passField = $('unlock-db-pass');
  const passphrase = passField.value;
  const error = $('unlock-db-error');
  const btn = $('unlock-db-btn');
  if (name === '') { error.textContent = 'Name is required.'; return; }
  if (passphrase === '') { error.textContent = 'Passphrase is required.'; return; }
  error.textContent = '';
  btn.disabled = true;
  btn.textContent = 'Unlocking...';
  state.unlocking = true;
  try {
    const info = await invoke('open_db', { name, passphrase });
    state.session++;
    state.dbPath = info && typeof info.path === 'string' ? info.path : '';
    show($('unlock'), false);
    show($('app'), true);
    ensureOwnerWidget();
    state.dbOpen = true;
    show($('ml-owner-widget'), true);
    $('db-path').textContent = state.dbPath;
    $('db-path').title = state.dbPath;
    $('search-input').focus();
    if (await refreshList()) setStatus('Database opened.');
  } catch (e) {
    error.textContent = errorText(e);
  } finally {
    state.unlocking = false;
    btn.disabled = false;
    btn.textContent = 'Unlock';
    passField.value = '';
  }
}

async function closeDatabase() {
  try {
    await invoke('close_db', {});
  } catch (e) {
    console.error('close_db failed:', errorText(e));
  }
  state.session++;
  state.dbOpen = false;
  state.dbPath = null;
  clearTimeout(state.searchTimer);
  state.searchTimer = null;
  state.notes = [];
  state.byId = new Map();
  renderList();
  state.selectedId = null;
  state.unsaved = false;
  $('editor-text').value = '';
  updateSizeCounter();
  $('editor-id').textContent = '';
  $('editor-dates').textContent = '';
  $('history-list').replaceChildren();
  show($('history-panel'), false);
  show($('status-panel'), false);
  show($('editor-active'), false);
  show($('editor-empty'), true);
  $('db-path').textContent = '';
  show($('unlock'), true);
  show($('app'), false);
  show($('unlock-step1'), false);
  show($('unlock-loading'), false);
  show($('unlock-step2'), true);
  $('unlock-path').value = 'mynotes';
  updateLocation();
  $('unlock-db-error').textContent = '';
  $('unlock-db-pass').value = '';
  $('unlock-db-pass').focus();
}

// ---------------------------------------------------------------------------
// Note list

/**
 * Search answers may hold records of other collections (history records among
 * them); only notes are listed.
 */
export function onlyNotes(records) {
  return Array.isArray(records) ? records.filter((r) => r && r.collection === NOTES) : [];
}

/** Lists or searches; true when the list was refreshed. */
async function refreshList() {
  const session = state.session;
  try {
    const records = state.query !== ''
      ? onlyNotes(await invoke('search', { query: state.query }))
      : (await invoke('list', { collection: NOTES })) || [];
    if (session !== state.session) return false;
    state.notes = records;
    state.byId = new Map(records.map((r) => [r.id, r]));
    renderList();
    return true;
  } catch (e) {
    if (session === state.session) setStatus(`Failed to list notes: ${errorText(e)}`, true);
    return false;
  }
}

let itemTemplate = null;

function buildItem(rec) {
  if (!itemTemplate) {
    itemTemplate = document.createElement('li');
    itemTemplate.className = 'note-item';
    itemTemplate.tabIndex = -1;
    const title = document.createElement('div');
    title.className = 'note-title';
    const meta = document.createElement('div');
    meta.className = 'note-meta';
    itemTemplate.append(title, meta);
  }
  const li = itemTemplate.cloneNode(true);
  li.dataset.id = String(rec.id);
  fillItem(li, rec);
  return li;
}

function fillItem(li, rec) {
  li.firstChild.textContent = noteTitle(rec.payload);
  li.lastChild.textContent = `#${rec.id} — ${formatDateShort(rec.updated_at)}`;
}

// Items are kept per id and only rewritten when their note changed, so a save
// in a long list touches one item instead of rebuilding all of them. Text
// layout is what a long list costs, so above LIST_WINDOW_FROM notes only the
// items in view (and a few around them) are in the document; the list's
// padding stands in for the others, at one item pitch each.
function renderList() {
  $('note-count').textContent = noteCountText(state.notes.length);
  for (const id of state.items.keys()) if (!state.byId.has(id)) state.items.delete(id);
  paintList();
}

function entryFor(rec) {
  let entry = state.items.get(rec.id);
  if (!entry) {
    entry = { li: buildItem(rec), payload: rec.payload, updated: rec.updated_at };
    state.items.set(rec.id, entry);
  } else if (entry.payload !== rec.payload || entry.updated !== rec.updated_at) {
    fillItem(entry.li, rec);
    entry.payload = rec.payload;
    entry.updated = rec.updated_at;
  }
  return entry;
}

function itemPitch(list) {
  if (!state.pitch) {
    const li = list.firstElementChild;
    if (!li) return LIST_PITCH_GUESS;
    const style = getComputedStyle(li);
    state.pitch = li.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
  }
  return state.pitch || LIST_PITCH_GUESS;
}

function paintList() {
  const list = $('note-list');
  const notes = state.notes;
  let from = 0;
  let to = notes.length;
  if (notes.length > LIST_WINDOW_FROM) {
    const pitch = itemPitch(list);
    [from, to] = visibleRange(notes.length, list.scrollTop, list.clientHeight, pitch, LIST_OVERSCAN);
    list.style.setProperty('--skip-before', `${from * pitch}px`);
    list.style.setProperty('--skip-after', `${(notes.length - to) * pitch}px`);
  } else {
    list.style.removeProperty('--skip-before');
    list.style.removeProperty('--skip-after');
  }
  const children = list.children;
  let same = children.length === to - from;
  const items = [];
  for (let i = from; i < to; i++) {
    const li = entryFor(notes[i]).li;
    items.push(li);
    if (same && children[i - from] !== li) same = false;
  }
  if (!same) list.replaceChildren(...items);
  highlightSelected();
  if (notes.length > LIST_WINDOW_FROM && !state.pitch && items.length > 0) {
    // The first paint used a guess for the pitch; now that an item exists, measure and paint again.
    itemPitch(list);
    if (state.pitch) paintList();
  }
}

function schedulePaint() {
  if (state.paintQueued || state.notes.length <= LIST_WINDOW_FROM) return;
  state.paintQueued = true;
  requestAnimationFrame(() => {
    state.paintQueued = false;
    paintList();
  });
}

/** Brings the note at `index` into the list's view and returns its item. */
function revealIndex(index) {
  const list = $('note-list');
  if (state.notes.length > LIST_WINDOW_FROM) {
    const pitch = itemPitch(list);
    const top = index * pitch;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + pitch > list.scrollTop + list.clientHeight) list.scrollTop = top + pitch - list.clientHeight;
    paintList();
  }
  const entry = state.items.get(state.notes[index].id);
  if (entry) entry.li.scrollIntoView({ block: 'nearest' });
  return entry ? entry.li : null;
}

function highlightSelected() {
  for (const [id, entry] of state.items) {
    const on = id === state.selectedId;
    if (entry.li.classList.contains('selected') !== on) {
      entry.li.classList.toggle('selected', on);
      entry.li.setAttribute('aria-current', on ? 'true' : 'false');
    }
  }
  const list = $('note-list');
  const current = list.querySelector('.note-item[tabindex="0"]');
  if (!current) {
    const selected = state.items.get(state.selectedId);
    const target = selected && selected.li.parentNode === list ? selected.li : list.firstElementChild;
    if (target) target.tabIndex = 0;
  }
}

// One item of the list is in the Tab order: the one last moved to (at first the
// selected or the first one); the arrow keys move within the list.
function makeTabStop(li) {
  for (const other of $('note-list').querySelectorAll('.note-item[tabindex="0"]')) other.tabIndex = -1;
  li.tabIndex = 0;
}

function onListClick(e) {
  const li = e.target.closest('.note-item');
  if (li) selectNote(Number(li.dataset.id));
}

function onListKey(e) {
  const li = e.target.closest('.note-item');
  if (!li) return;
  const n = state.notes.length;
  const at = state.notes.findIndex((r) => r.id === Number(li.dataset.id));
  let target = -1;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    selectNote(Number(li.dataset.id));
    return;
  }
  if (e.key === 'ArrowDown') target = Math.min(n - 1, at + 1);
  else if (e.key === 'ArrowUp') target = Math.max(0, at - 1);
  else if (e.key === 'Home') target = 0;
  else if (e.key === 'End') target = n - 1;
  else return;
  e.preventDefault();
  if (at < 0 || target < 0) return;
  const item = revealIndex(target);
  if (item) {
    makeTabStop(item);
    item.focus({ preventScroll: true });
  }
}

// ---------------------------------------------------------------------------
// Editor

function showDates(rec) {
  $('editor-dates').textContent =
    `created ${formatDateShort(rec.created_at)} — updated ${formatDateShort(rec.updated_at)}`;
}

/** Selects a note; false when the user kept their unsaved changes or the note is not listed. */
function selectNote(id) {
  if (state.unsaved && !window.confirm('Discard unsaved changes?')) return false;
  const rec = state.byId.get(id);
  if (!rec) return false;
  state.selectedId = id;
  state.unsaved = false;
  show($('editor-empty'), false);
  show($('editor-active'), true);
  $('editor-id').textContent = `#${id}`;
  showDates(rec);
  const text = $('editor-text');
  text.value = rec.payload || '';
  updateSizeCounter();
  text.focus();
  text.setSelectionRange(0, 0);
  text.scrollTop = 0;
  show($('history-panel'), false);
  highlightSelected();
  const item = revealIndex(state.notes.indexOf(rec));
  if (item) makeTabStop(item);
  return true;
}

function clearSelection() {
  state.selectedId = null;
  state.unsaved = false;
  $('editor-text').value = '';
  updateSizeCounter();
  show($('history-panel'), false);
  show($('editor-active'), false);
  show($('editor-empty'), true);
  highlightSelected();
}

async function newNote() {
  try {
    const id = await invoke('put', { collection: NOTES, payload: '' });
    await refreshList();
    selectNote(id);
    setStatus(`Created note #${id}`);
  } catch (e) {
    setStatus(`Failed to create note: ${errorText(e)}`, true);
  }
}

// Shows how close the note in the editor is to the longest that can be saved.
function updateSizeCounter() {
  const el = $('editor-size');
  const counter = state.selectedId === null ? null : noteSizeCounter(utf8Length($('editor-text').value));
  show(el, !!counter);
  el.textContent = counter ? counter.text : '';
  el.classList.toggle('over', !!counter && counter.over);
}

async function saveNote() {
  const id = state.selectedId;
  if (id === null) return;
  const payload = $('editor-text').value;
  // Refused before any command: a longer note could be saved once but never
  // edited again, as its history would not fit.
  const tooLong = noteTooLongMessage(utf8Length(payload));
  if (tooLong) {
    updateSizeCounter();
    setStatus(tooLong, true);
    return;
  }
  try {
    await invoke('update', { id, payload });
    state.unsaved = false;
    await refreshList();
    if (isShown($('history-panel'))) {
      try { await loadHistory(id); } catch (e) { console.error('history refresh failed:', errorText(e)); }
    }
    const rec = state.byId.get(id);
    if (rec && state.selectedId === id) showDates(rec);
    setStatus(`Saved #${id}`);
  } catch (e) {
    setStatus(`Failed to save: ${errorText(e)}`, true);
  }
}

async function deleteNote() {
  const id = state.selectedId;
  if (id === null) return;
  if (!window.confirm(`Delete note #${id}?`)) return;
  try {
    await invoke('delete', { id });
    clearSelection();
    await refreshList();
    setStatus('Note deleted.');
  } catch (e) {
    setStatus(`Failed to delete: ${errorText(e)}`, true);
  }
}

function onEditorKey(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 's' || e.key === 'S')) {
    e.preventDefault();
    saveNote();
  }
}

// ---------------------------------------------------------------------------
// Search

function onSearchInput() {
  const input = $('search-input');
  show($('search-clear'), input.value !== '');
  clearTimeout(state.searchTimer);
  state.searchTimer = setTimeout(() => {
    state.searchTimer = null;
    state.query = input.value.trim();
    refreshList();
  }, SEARCH_DEBOUNCE_MS);
}

function clearSearch() {
  const input = $('search-input');
  clearTimeout(state.searchTimer);
  state.searchTimer = null;
  input.value = '';
  show($('search-clear'), false);
  state.query = '';
  refreshList();
}

// ---------------------------------------------------------------------------
// History

async function loadHistory(id) {
  const entries = await invoke('history', { id });
  fillHistory(Array.isArray(entries) ? entries : []);
}

function fillHistory(entries) {
  const list = $('history-list');
  list.replaceChildren();
  if (entries.length === 0) {
    const li = document.createElement('li');
    li.className = 'history-none';
    li.textContent = 'No previous versions.';
    list.append(li);
    return;
  }
  for (const entry of entries) {
    const li = document.createElement('li');
    li.className = 'history-item';
    const head = document.createElement('div');
    head.className = 'history-head';
    const label = document.createElement('span');
    label.className = 'history-version';
    label.textContent = `v${entry.version}`;
    const date = document.createElement('span');
    date.className = 'history-date';
    date.textContent = formatDateLong(entry.created_at);
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn small';
    btn.textContent = 'Restore';
    btn.addEventListener('click', () => restoreVersion(entry.version));
    head.append(label, date, btn);
    const preview = document.createElement('div');
    preview.className = 'history-preview';
    preview.textContent = previewText(entry.payload);
    li.append(head, preview);
    list.append(li);
  }
}

async function openHistory() {
  const id = state.selectedId;
  if (id === null) return;
  show($('status-panel'), false);
  try {
    await loadHistory(id);
    show($('history-panel'), true);
  } catch (e) {
    setStatus(`Failed to load history: ${errorText(e)}`, true);
  }
}

async function restoreVersion(version) {
  const id = state.selectedId;
  if (id === null) return;
  if (!window.confirm(`Restore to version ${version}? The current content will be saved as a new version.`)) return;
  try {
    await invoke('restore', { id, version });
    await refreshList();
    selectNote(id);
    if (isShown($('history-panel'))) {
      try { await loadHistory(id); } catch (e) { console.error('history refresh failed:', errorText(e)); }
    }
    setStatus(`Restored to v${version}`);
  } catch (e) {
    setStatus(`Restore failed: ${errorText(e)}`, true);
  }
}

// ---------------------------------------------------------------------------
// Status panel

function openStatusPanel() {
  show($('history-panel'), false);
  show($('status-panel'), true);
  refreshStatusPanel();
}

async function refreshStatusPanel() {
  if (state.statusBusy) return;
  state.statusBusy = true;
  try {
    const pages = await invokeInBackground('page_count', {});
    const records = await invokeInBackground('list', { collection: NOTES });
    const terms = await invokeInBackground('index_term_count', {});
    const exported = await invokeInBackground('export_json', {});
    const values = [pages, Array.isArray(records) ? records.length : undefined, terms,
      typeof exported === 'string' ? sizeKb(exported) : undefined];
    ['metric-pages', 'metric-records', 'metric-terms', 'metric-size'].forEach((id, k) => {
      $(id).textContent = values[k] == null ? '–' : String(values[k]);
    });
    pushHistory(state.chart, values.map((v) => (typeof v === 'number' ? v : 0)));
    drawChart();
  } catch (e) {
    console.error('status refresh failed:', errorText(e));
    $('metric-pages').textContent = 'err';
  } finally {
    state.statusBusy = false;
  }
}

function drawChart() {
  const canvas = $('status-chart');
  const rect = canvas.getBoundingClientRect();
  const width = rect.width > 0 ? rect.width : 300;
  const height = rect.height > 0 ? rect.height : 80;
  const ratio = window.devicePixelRatio || 1;
  const bw = Math.round(width * ratio);
  const bh = Math.round(height * ratio);
  if (canvas.width !== bw || canvas.height !== bh) {
    canvas.width = bw;
    canvas.height = bh;
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const g = chartGeometry(state.chart, width, height);
  ctx.lineWidth = 1;
  ctx.strokeStyle = 'rgba(128, 128, 128, 0.2)';
  for (const y of g.grid) {
    ctx.beginPath();
    ctx.moveTo(g.plot.x, y);
    ctx.lineTo(g.plot.x + g.plot.width, y);
    ctx.stroke();
  }
  ctx.lineWidth = 2;
  ctx.lineJoin = 'round';
  for (const line of g.lines) {
    if (line.points.length < 2) continue;
    ctx.strokeStyle = line.color;
    ctx.beginPath();
    line.points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
    ctx.stroke();
  }
  ctx.font = '9px ui-monospace, monospace';
  for (const item of g.legend) {
    ctx.fillStyle = item.color;
    ctx.fillRect(...item.square);
    ctx.fillStyle = '#888888';
    ctx.fillText(item.label, ...item.text);
  }
}

// ---------------------------------------------------------------------------
// Prompt modal: one question at a time, answered with the text or null.

function ask(message, { masked = false } = {}) {
  if (state.prompt) state.prompt.finish(null);
  const overlay = $('ml-prompt');
  const input = $('ml-prompt-input');
  const returnFocus = document.activeElement;
  $('ml-prompt-text').textContent = message;
  input.value = '';
  input.classList.toggle('masked', masked);
  show(overlay, true);
  input.focus();
  return new Promise((resolve) => {
    const finish = (answer) => {
      if (state.prompt !== current) return;
      state.prompt = null;
      input.value = '';
      show(overlay, false);
      if (returnFocus && typeof returnFocus.focus === 'function' && document.contains(returnFocus)) {
        returnFocus.focus();
      }
      resolve(answer);
    };
    const current = { finish };
    state.prompt = current;
  });
}

function onPromptKey(e) {
  if (!state.prompt) return;
  if (e.key === 'Enter' && e.target === $('ml-prompt-input') && !e.isComposing) {
    e.preventDefault();
    state.prompt.finish($('ml-prompt-input').value);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    state.prompt.finish(null);
  } else if (e.key === 'Tab') {
    // Keep the focus inside the question.
    const order = [$('ml-prompt-input'), $('ml-prompt-cancel'), $('ml-prompt-ok')];
    const at = order.indexOf(document.activeElement);
    e.preventDefault();
    const next = at < 0 ? 0 : (at + (e.shiftKey ? order.length - 1 : 1)) % order.length;
    order[next].focus();
  }
}

const askPassword = (message) => ask(message, { masked: true });

// ---------------------------------------------------------------------------
// Import result modal

function ensureModal() {
  let overlay = $('ml-modal-overlay');
  if (overlay) return overlay;
  overlay = document.createElement('div');
  overlay.id = 'ml-modal-overlay';
  const card = document.createElement('div');
  card.id = 'ml-modal-card';
  const logo = document.createElement('img');
  logo.id = 'ml-modal-logo';
  logo.className = 'logo';
  logo.src = 'marrowlark.png';
  logo.alt = '';
  logo.addEventListener('error', () => { logo.hidden = true; });
  const title = document.createElement('div');
  title.id = 'ml-modal-title';
  const text = document.createElement('div');
  text.id = 'ml-modal-text';
  card.append(logo, title, text);
  overlay.append(card);
  document.body.append(overlay);
  return overlay;
}

function showModal(ok, text) {
  const overlay = ensureModal();
  overlay.classList.remove('ml-success', 'ml-fail');
  overlay.classList.add(ok ? 'ml-success' : 'ml-fail');
  $('ml-modal-title').textContent = ok ? 'Import · OK' : 'Import · Failed';
  $('ml-modal-text').textContent = text ||
    (ok ? 'Successfully imported' : 'Failed attempt into importing stranger file');
  void overlay.offsetWidth;  // start the fade from the hidden state
  overlay.classList.add('ml-show');
  clearTimeout(state.modalTimer);
  state.modalTimer = setTimeout(() => overlay.classList.remove('ml-show'), MODAL_HIDE_MS);
}

// ---------------------------------------------------------------------------
// Owner code and widget

function ownerCode() {
  const stored = storageGet(KEY_OWNER);
  if (isValidOwnerCode(stored)) return stored;
  const code = generateOwnerCode();
  storageSet(KEY_OWNER, code);
  return code;
}

function ensureOwnerWidget() {
  if ($('ml-owner-widget')) return;
  const widget = document.createElement('div');
  widget.id = 'ml-owner-widget';
  widget.hidden = true;
  widget.title = 'Click: copy. Right-click: save backup file.';
  const label = document.createElement('span');
  label.className = 'ml-oc-label';
  label.textContent = 'OWNER CODE';
  const value = document.createElement('span');
  value.className = 'ml-oc-value';
  value.textContent = ownerCode();
  widget.append(label, value);
  widget.addEventListener('click', async () => {
    const code = ownerCode();
    value.textContent = code;
    try {
      await navigator.clipboard.writeText(code);
      setStatus(`Owner code copied: ${code}`);
    } catch { /* nothing to copy into */ }
  });
  widget.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    saveOwnerCodeFile();
  });
  document.body.append(widget);
}

function notify(title, body) {
  if (!hasNotifications()) return;
  try {
    Promise.resolve(window.marrowlark.notification.send({ title, body })).catch(() => {});
  } catch { /* a notification is a courtesy */ }
}

function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function saveOwnerCodeFile() {
  const code = ownerCode();
  const text = ownerCodeFileText(code);
  const name = ownerCodeFileName(code);
  try {
    if (hasFileDialogs()) {
      const path = pickedPath(await window.marrowlark.dialog.save({
        defaultPath: name, filters: [{ name: 'Text', extensions: ['txt'] }],
      }));
      if (!path) return;
      await window.marrowlark.fs.writeTextFile(path, text);
      setStatus(`OK Owner code salvato in: ${path}`);
      notify('Owner code salvato', `Salvato in: ${path}`);
    } else {
      download(name, text);
      setStatus('Owner code scaricato');
    }
  } catch (e) {
    setStatus(errorText(e), true);
  }
}

// ---------------------------------------------------------------------------
// Export

async function exportBackup() {
  const password = await askPassword('Enter a password to encrypt the export:');
  if (!password) { setStatus('Export cancelled.'); return; }
  const confirmation = await askPassword('Confirm password:');
  if (confirmation !== password) { setStatus('Passwords do not match.', true); return; }
  setStatus('Export: cifratura...');
  try {
    const answer = await invoke('export_encrypted', { passphrase: password });
    const text = composeBackupV2(ownerShort(ownerCode()), buildBackupHeader(), backupBody(String(answer)));
    if (hasFileDialogs()) {
      const path = pickedPath(await window.marrowlark.dialog.save({
        defaultPath: BACKUP_DEFAULT_NAME,
        filters: [{ name: 'Encrypted Backup', extensions: ['encrypted', 'ml'] }],
      }));
      if (!path) { setStatus('Export cancelled.'); return; }
      await window.marrowlark.fs.writeTextFile(path, text);
      setStatus(`OK Salvato in: ${path}`);
      notify('Export cifrato salvato', `Salvato in: ${path}`);
    } else {
      download(BACKUP_DEFAULT_NAME, text);
      setStatus('Export cifrato salvato');
    }
  } catch (e) {
    setStatus(`Export failed: ${errorText(e)}`, true);
  }
}

// ---------------------------------------------------------------------------
// Import

async function importBackup() {
  if (!hasFileDialogs()) {
    const input = $('file-input');
    input.value = '';
    input.click();
    return;
  }
  try {
    const path = pickedPath(await window.marrowlark.dialog.open({
      multiple: false, directory: false,
      filters: [
        { name: 'Encrypted', extensions: ['encrypted', 'ml'] },
        { name: 'JSON', extensions: ['json'] },
        { name: 'All', extensions: ['*'] },
      ],
    }));
    if (!path) { setStatus('Import annullato.'); return; }
    setStatus(`Import: leggo ${path}`);
    const text = await window.marrowlark.fs.readTextFile(path);
    await handleImported(String(text));
  } catch (e) {
    setStatus(`Import fallito: ${errorText(e)}`, true);
  }
}

async function onFileChosen() {
  const input = $('file-input');
  const file = input.files && input.files[0];
  if (!file) return;
  setStatus(`Import: leggo ${file.name}...`);
  try {
    const text = await file.text();
    const n = await invoke('import_json', { json: text });
    setStatus(`✓ Importati ${n} elementi da ${file.name}`);
  } catch (e) {
    setStatus(`Import fallito: ${errorText(e)}`, true);
  }
}

async function handleImported(text) {
  const kind = importKind(text);
  if (kind === 'v2') return importV2(parseBackupV2(text));
  if (kind === 'v1') {
    const password = await askPassword('Encrypted file. Enter password:');
    if (!password) { setStatus('Import annullato.'); return; }
    try {
      const n = await invoke('import_encrypted', { passphrase: password, data: text });
      setStatus(`OK Importati ${n} elementi`);
      await refreshList();
    } catch (e) {
      setStatus(`Import fallito: ${errorText(e)}`, true);
    }
    return;
  }
  const n = await invoke('import_json', { json: text });
  setStatus(`OK Importati ${n} elementi`);
  await refreshList();
}

async function importV2(backup) {
  setStatus(previewLine(parseBackupHeader(backup.header)));
  const own = ownerShort(ownerCode());
  const stranger = backup.short !== own;
  if (stranger) {
    const answer = await ask(strangerQuestion(backup.short, own));
    const code = answer == null ? '' : answer;
    if (code === '') { setStatus('Import annullato.'); return; }
    if (ownerShort(code) !== backup.short) {
      setStatus('Accesso negato.', true);
      showModal(false);
      return;
    }
    setStatus('Owner code verificato.');
  }
  const password = await askPassword('Enter the encryption password:');
  if (!password) { setStatus('Import annullato.'); return; }
  let n;
  try {
    n = await invoke('import_encrypted', { passphrase: password, data: `ML-ENCRYPTED:${backup.body}` });
  } catch (e) {
    showModal(false);
    setStatus(`Decifratura fallita: ${errorText(e)}`, true);
    return;
  }
  setStatus(`OK Importati ${n} elementi`);
  showModal(true, stranger ? 'Success in importing stranger file' : 'Successfully imported your own file');
  await refreshList();
}

// ---------------------------------------------------------------------------
// Notifications

async function askNotificationPermission() {
  if (!bridgePresent() || !window.marrowlark.notification) return;
  try {
    const granted = await window.marrowlark.notification.isPermissionGranted();
    if (!granted) await window.marrowlark.notification.requestPermission();
  } catch (e) {
    console.error('notification permission:', errorText(e));
  }
}

// ---------------------------------------------------------------------------
// Start

function on(id, type, handler) {
  $(id).addEventListener(type, handler);
}

function ready() {
  updateLocation();
  on('unlock-path', 'input', updateLocation);
  on('unlock-btn', 'click', unlockAction);
  on('unlock-db-btn', 'click', unlockAction);
  on('unlock-db-pass', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.repeat && !e.isComposing) { e.preventDefault(); unlockAction(); }
  });
  on('unlock-path', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); $('unlock-db-pass').focus(); }
  });
  on('unlock-pass', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); $('unlock-pass2').focus(); }
  });
  on('unlock-pass2', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.repeat && !e.isComposing) { e.preventDefault(); unlockAction(); }
  });
  for (const img of document.querySelectorAll('img.logo')) {
    img.addEventListener('error', () => { img.hidden = true; });
    if (img.complete && img.naturalWidth === 0) img.hidden = true;
  }

  on('btn-theme', 'click', toggleTheme);
  on('btn-new', 'click', newNote);
  on('btn-export', 'click', exportBackup);
  on('btn-import', 'click', importBackup);
  on('btn-close', 'click', closeDatabase);
  on('file-input', 'change', onFileChosen);
  on('search-input', 'input', onSearchInput);
  on('search-input', 'keydown', (e) => {
    if (e.key === 'Escape' && $('search-input').value !== '') { e.preventDefault(); clearSearch(); }
    if (e.key === 'ArrowDown' && state.notes.length > 0) {
      e.preventDefault();
      const first = revealIndex(0);
      if (first) {
        makeTabStop(first);
        first.focus({ preventScroll: true });
      }
    }
  });
  on('search-clear', 'click', () => { clearSearch(); $('search-input').focus(); });
  on('note-list', 'click', onListClick);
  on('note-list', 'keydown', onListKey);
  on('note-list', 'scroll', schedulePaint);
  window.addEventListener('resize', () => { state.pitch = 0; schedulePaint(); });
  on('editor-text', 'input', () => { state.unsaved = true; updateSizeCounter(); });
  on('editor-text', 'keydown', onEditorKey);
  on('btn-save', 'click', saveNote);
  on('btn-delete', 'click', deleteNote);
  on('btn-history', 'click', openHistory);
  on('btn-history-close', 'click', () => show($('history-panel'), false));
  on('btn-status', 'click', openStatusPanel);
  on('status-close', 'click', () => show($('status-panel'), false));
  on('ml-prompt', 'keydown', onPromptKey);
  on('ml-prompt', 'mousedown', (e) => { if (e.target === $('ml-prompt')) e.preventDefault(); });
  on('ml-prompt-ok', 'click', () => state.prompt && state.prompt.finish($('ml-prompt-input').value));
  on('ml-prompt-cancel', 'click', () => state.prompt && state.prompt.finish(null));
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || state.prompt || e.defaultPrevented) return;
    if (isShown($('history-panel')) && $('history-panel').contains(document.activeElement)) {
      show($('history-panel'), false);
      $('editor-text').focus();
    }
  });
  setInterval(() => {
    if (isShown($('app')) && isShown($('status-panel'))) refreshStatusPanel();
  }, PANEL_REFRESH_MS);

  askNotificationPermission();
  ensureOwnerWidget();
  show($('unlock-step1'), false);
  show($('unlock-step2'), false);
  show($('unlock-loading'), false);
  showStep(setupDone() ? 2 : 1);
}

function start() {
  applyTheme(storedTheme());
  if (setupDone()) {
    show($('unlock-step1'), false);
    show($('unlock-step2'), true);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
}

if (typeof document !== 'undefined') start();
