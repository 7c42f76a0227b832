// The notes workspace: the list (windowed when long), the editor, search as
// you type and the version history of the selected note.

import {
  LIST_OVERSCAN,
  LIST_PITCH_GUESS,
  LIST_WINDOW_FROM,
  NOTES,
  SEARCH_DEBOUNCE_MS,
  formatDateLong,
  formatDateShort,
  noteCountText,
  noteSizeCounter,
  noteTitle,
  noteTooLongMessage,
  onlyNotes,
  previewText,
  utf8Length,
  visibleRange,
} from './text.js';
import { errorText, invoke } from './bridge.js';
import { $, isShown, setStatus, show, state } from './dom.js';

// ---------------------------------------------------------------------------
// Note list

/** Lists or searches; true when the list was refreshed. */
export async function refreshList() {
  const session = state.session;
  try {
    // Restricted to notes by the command, before its cap on hits: history
    // entries share the notes' words and would otherwise crowd them out.
    const records = state.query !== ''
      ? onlyNotes(await invoke('search', { query: state.query, collection: NOTES }))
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
export function renderList() {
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

export function schedulePaint() {
  if (state.paintQueued || state.notes.length <= LIST_WINDOW_FROM) return;
  state.paintQueued = true;
  requestAnimationFrame(() => {
    state.paintQueued = false;
    paintList();
  });
}

/** Brings the note at `index` into the list's view and returns its item. */
export function revealIndex(index) {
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
export function makeTabStop(li) {
  for (const other of $('note-list').querySelectorAll('.note-item[tabindex="0"]')) other.tabIndex = -1;
  li.tabIndex = 0;
}

export function onListClick(e) {
  const li = e.target.closest('.note-item');
  if (li) selectNote(Number(li.dataset.id));
}

export function onListKey(e) {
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

/** True when nothing unsaved would be lost, or the user agrees to lose it. */
function mayDiscard() {
  return !state.unsaved || window.confirm('Discard unsaved changes?');
}

/** Selects a note; false when the user kept their unsaved changes or the note is not listed. */
function selectNote(id) {
  if (!mayDiscard()) return false;
  const rec = state.byId.get(id);
  return rec ? showNote(rec) : false;
}

// Puts a note in the editor, whatever it held: the caller asked first.
function showNote(rec) {
  const id = rec.id;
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
  const index = state.notes.indexOf(rec);
  const item = index >= 0 ? revealIndex(index) : null;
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

export async function newNote() {
  // Asked before the note exists: a Cancel leaves everything as it was.
  if (!mayDiscard()) return;
  try {
    const id = await invoke('put', { collection: NOTES, payload: '' });
    await refreshList();
    const rec = state.byId.get(id);
    if (rec) showNote(rec);
    setStatus(`Created note #${id}`);
  } catch (e) {
    setStatus(`Failed to create note: ${errorText(e)}`, true);
  }
}

// Shows how close the note in the editor is to the longest that can be saved.
export function updateSizeCounter() {
  const el = $('editor-size');
  const counter = state.selectedId === null ? null : noteSizeCounter(utf8Length($('editor-text').value));
  show(el, !!counter);
  el.textContent = counter ? counter.text : '';
  el.classList.toggle('over', !!counter && counter.over);
}

export async function saveNote() {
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

export async function deleteNote() {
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

export function onEditorKey(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 's' || e.key === 'S')) {
    e.preventDefault();
    saveNote();
  }
}

// ---------------------------------------------------------------------------
// Search

export function onSearchInput() {
  const input = $('search-input');
  show($('search-clear'), input.value !== '');
  clearTimeout(state.searchTimer);
  state.searchTimer = setTimeout(() => {
    state.searchTimer = null;
    state.query = input.value.trim();
    refreshList();
  }, SEARCH_DEBOUNCE_MS);
}

export function clearSearch() {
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

export async function openHistory() {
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
  // Both questions come before the restore, so a Cancel on either changes nothing.
  if (!mayDiscard()) return;
  try {
    await invoke('restore', { id, version });
    await refreshList();
    // The editor shows the restored text, even when a search leaves the note out of the list.
    showNote(state.byId.get(id) || await invoke('get', { id }));
    if (isShown($('history-panel'))) {
      try { await loadHistory(id); } catch (e) { console.error('history refresh failed:', errorText(e)); }
    }
    setStatus(`Restored to v${version}`);
  } catch (e) {
    setStatus(`Restore failed: ${errorText(e)}`, true);
  }
}
