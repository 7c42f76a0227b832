// What every screen shares: element lookup, the page's state, its local
// storage, the status line, the question box and plain downloads. Everything
// that comes from a note, a file or an error is put into the page as text
// (textContent / value), never as HTML.

import { STATUS_CLEAR_MS, clipText } from './text.js';

export function storageGet(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}

export function storageSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* the step simply shows again */ }
}

export const $ = (id) => document.getElementById(id);
export const show = (el, visible = true) => { el.hidden = !visible; };
export const isShown = (el) => !el.hidden;

export const state = {
  dbPath: null,
  dbOpen: false,
  session: 0,          // bumped when a database is opened or closed; late answers of an older one are dropped
  notes: [],
  byId: new Map(),
  items: new Map(),    // id -> { li, title, updated } of the rendered list
  selectedId: null,
  loads: 0,            // bumped by each note opened; the text of an older one is dropped
  loading: false,      // the selected note's text is on its way
  unsaved: false,
  query: '',
  searchTimer: null,
  statusTimer: null,
  unlocking: false,
  nameTimer: null,     // the pending check of the typed name's database
  nameChecks: 0,       // bumped by each check; an older answer is dropped
  statusBusy: false,
  chart: [[], [], [], []],
  modalTimer: null,
  prompt: null,
  pitch: 0,            // height of one list item with its margins, measured once
  paintQueued: false,
};

// ---------------------------------------------------------------------------
// Status line

export function setStatus(text, isError = false) {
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
// Prompt modal: one question at a time, answered with the text or null.

export function ask(message, { masked = false } = {}) {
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

export function onPromptKey(e) {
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

export const askPassword = (message) => ask(message, { masked: true });

export function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function on(id, type, handler) {
  $(id).addEventListener(type, handler);
}

// Undo and redo in the page's text fields (the note, the search box, every
// input): the webview gives them no keys of its own.
export function onUndoKey(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.isComposing) return;
  const t = e.target;
  if (!(t instanceof HTMLTextAreaElement || (t instanceof HTMLInputElement && t.type === 'text'))) return;
  const key = e.key.toLowerCase();
  const command = key === 'z' ? (e.shiftKey ? 'redo' : 'undo') : key === 'y' && !e.shiftKey ? 'redo' : null;
  if (!command) return;
  e.preventDefault();
  document.execCommand(command);
}
