// The page's pure functions and constants: titles, dates, the file location
// text, owner codes, backup texts, list windows and chart geometry. Nothing
// here touches the document or the bridge, so all of it runs (and is tested)
// under Node.

export const APP_VERSION = '0.1.0';
export const NOTES = 'notes';
export const SEARCH_DEBOUNCE_MS = 150;
export const NAME_CHECK_MS = 150;
export const STATUS_CLEAR_MS = 4000;
export const PANEL_REFRESH_MS = 2000;
export const MODAL_HIDE_MS = 3200;
export const CHART_CAPACITY = 60;
export const LIST_WINDOW_FROM = 400;
export const LIST_OVERSCAN = 12;
export const LIST_PITCH_GUESS = 56;
export const OWNER_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export const BACKUP_DEFAULT_NAME = 'marrowlark-export.encrypted';
export const BRIDGE_MISSING = 'The marrowlark bridge is not available: open this page in the marrowlark window.';
// The longest text the status line holds, in characters; longer ones end in "…".
// Room for a message naming a long path; the line itself shows what fits.
export const STATUS_MAX_CHARS = 500;
// A backup's header is a short Base64 line written by this page (about 100
// characters); a longer one is not decoded.
export const BACKUP_HEADER_MAX_CHARS = 1024;

export const KEY_SETUP = 'ml-setup-done';
export const KEY_OWNER = 'ml-owner-code';
export const KEY_THEME = 'ml-theme';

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

/**
 * Puts `summary` into `notes` (ascending by id) in place: over the note of the
 * same id, else where its id belongs.
 */
export function placeSummary(notes, summary) {
  let lo = 0;
  let hi = notes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (notes[mid].id < summary.id) lo = mid + 1;
    else hi = mid;
  }
  if (lo < notes.length && notes[lo].id === summary.id) notes[lo] = summary;
  else notes.splice(lo, 0, summary);
}

/** Takes the note of `id` out of `notes`, when it is there. */
export function removeSummary(notes, id) {
  const at = notes.findIndex((n) => n.id === id);
  if (at >= 0) notes.splice(at, 1);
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
 * left, and a "~" added to a name Windows keeps for a device ("aux", "com1").
 * (The program works on UTF-8 bytes; no unit of a character outside ASCII is
 * one of those, in UTF-8 or UTF-16, so both keep the same.)
 */
export function sanitizeDbName(name) {
  const kept = String(name).replace(/[^A-Za-z0-9_-]/g, '');
  if (kept === '') return 'default';
  return /^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$/i.test(kept) ? `${kept}~` : kept;
}

/** The name the page sends when opening: the field's text without surrounding blanks. */
export function typedDbName(fieldValue) {
  return String(fieldValue).trim();
}

export function locationText(name, userAgent, bridgePresent, { dataDir = '', homeDir = '' } = {}) {
  const typed = typedDbName(name);
  const n = typed === '' ? 'mynotes' : sanitizeDbName(typed);
  const ua = userAgent || '';
  if (/android/i.test(ua)) return `/data/data/local.marrowlark/files/${n}.ml`;
  if (/iphone|ipad|ipod/i.test(ua)) return `Documents/${n}.ml`;
  if (!bridgePresent) return `Browser storage (OPFS): ml-${n}.json`;
  // The folder the program really uses, when it says (XDG_DATA_HOME may move it).
  if (dataDir) return `${shortFolder(dataDir, homeDir)}/${n}.ml`;
  if (/windows/i.test(ua)) return `%APPDATA%\\local.marrowlark\\${n}.ml`;
  if (/mac/i.test(ua)) return `~/Library/Application Support/local.marrowlark/${n}.ml`;
  return `~/.local/share/local.marrowlark/${n}.ml`;
}

/**
 * Why the unlock screen asks for the passphrase twice, from the db_status
 * answer of the typed name; '' when once is enough. A database without
 * records opens with any passphrase and keeps the one its first note is saved
 * under, so a typo there would become the passphrase for good.
 */
export function confirmReason(status) {
  if (!status || status.exists === false) return 'A new database: type its passphrase again.';
  if (status.empty === true) return 'An empty database: type its passphrase again.';
  return '';
}

/** `dir` with a leading home folder written as ~. */
function shortFolder(dir, home) {
  const h = home.replace(/\/+$/, '');
  if (h !== '' && (dir === h || dir.startsWith(`${h}/`))) return `~${dir.slice(h.length)}`;
  return dir;
}

/** What the unlock screen says when a typed name is stored under another file name; '' when it is not. */
export function dbNameNote(name) {
  const typed = typedDbName(name);
  const file = sanitizeDbName(typed);
  if (typed === '' || file === typed) return '';
  if (file === `${typed}~`) return `This name opens the file ${file}.ml: Windows keeps the name ${typed} for a device.`;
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

/** The status panel's size figure: kilobytes, rounded. */
export function sizeKb(bytes) {
  return Math.round(bytes / 1024);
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
