// The notes workspace: the list (windowed when long), the editor, search as
// you type and the version history of the selected note. The list holds
// summaries (id, title, times, size); a note's text is fetched when it is
// opened, and a change answers with the summary the list is patched with.

import {
  LIST_OVERSCAN,
  LIST_PITCH_GUESS,
  LIST_WINDOW_FROM,
  NOTES,
  SEARCH_DEBOUNCE_MS,
  formatDateLong,
  formatDateShort,
  noteCountText,
  placeSummary,
  previewText,
  removeSummary,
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
    // Search hits are notes only, restricted by the command before its cap:
    // history entries share the notes' words and would otherwise crowd them out.
    const notes = state.query !== ''
      ? await invoke('search_summaries', { query: state.query })
      : await invoke('list_summaries', { collection: NOTES });
    if (session !== state.session) return false;
    state.notes = Array.isArray(notes) ? notes : [];
    state.byId = new Map(state.notes.map((n) => [n.id, n]));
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
  li.firstChild.textContent = rec.title;
  li.lastChild.textContent = `#${rec.id} — ${formatDateShort(rec.updated_at)}`;
}

/** Puts a note's new summary in the list, nothing else redrawn. */
function patchList(summary) {
  placeSummary(state.notes, summary);
  state.byId.set(summary.id, summary);
  renderList();
}

function dropFromList(id) {
  removeSummary(state.notes, id);
  state.byId.delete(id);
  renderList();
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
    entry = { li: buildItem(rec), title: rec.title, updated: rec.updated_at };
    state.items.set(rec.id, entry);
  } else if (entry.title !== rec.title || entry.updated !== rec.updated_at) {
    fillItem(entry.li, rec);
    entry.title = rec.title;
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
  if (!rec) return false;
  showNote(rec);
  return true;
}

// Puts a note in the editor, whatever it held: the caller asked first. Its
// text is `text` when the caller has it, else fetched; while it comes the
// editor shows it loading and takes no input. Only the latest selection's
// text is shown: an earlier one answered later is dropped.
function showNote(rec, text = null) {
  const id = rec.id;
  const load = ++state.loads;
  state.selectedId = id;
  state.unsaved = false;
  show($('editor-empty'), false);
  show($('editor-active'), true);
  $('editor-id').textContent = `#${id}`;
  showDates(rec);
  show($('history-panel'), false);
  highlightSelected();
  const index = state.notes.indexOf(rec);
  const item = index >= 0 ? revealIndex(index) : null;
  if (item) makeTabStop(item);
  if (text !== null) {
    fillEditor(text);
    return;
  }
  setLoading(true);
  $('editor-text').value = '';
  const session = state.session;
  invoke('get', { id }).then(
    (note) => {
      if (load !== state.loads || session !== state.session) return;
      fillEditor(note.payload || '');
    },
    (e) => {
      if (load !== state.loads || session !== state.session) return;
      setLoading(false);
      setStatus(`Failed to open note #${id}: ${errorText(e)}`, true);
    });
}

function setLoading(on) {
  state.loading = on;
  show($('editor-loading'), on);
  $('editor-text').readOnly = on;
  $('editor-active').classList.toggle('loading', on);
}

function fillEditor(payload) {
  setLoading(false);
  const text = $('editor-text');
  text.value = payload;
  text.focus();
  text.setSelectionRange(0, 0);
  text.scrollTop = 0;
}

export function clearSelection() {
  state.loads++;
  setLoading(false);
  state.selectedId = null;
  state.unsaved = false;
  $('editor-text').value = '';
  show($('history-panel'), false);
  show($('editor-active'), false);
  show($('editor-empty'), true);
  highlightSelected();
}

export async function newNote() {
  // Asked before the note exists: a Cancel leaves everything as it was.
  if (!mayDiscard()) return;
  try {
    const summary = await invoke('save_note', { payload: '' });
    patchList(summary);
    showNote(summary, '');
    setStatus(`Created note #${summary.id}`);
  } catch (e) {
    setStatus(`Failed to create note: ${errorText(e)}`, true);
  }
}

export async function saveNote() {
  const id = state.selectedId;
  if (id === null || state.loading) return;
  const payload = $('editor-text').value;
  try {
    const summary = await invoke('save_note', { id, payload });
    state.unsaved = false;
    patchList(summary);
    if (isShown($('history-panel'))) {
      try { await loadHistory(id); } catch (e) { console.error('history refresh failed:', errorText(e)); }
    }
    if (state.selectedId === id) showDates(summary);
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
    dropFromList(id);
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
  const versions = await invoke('history_summaries', { id });
  fillHistory(id, Array.isArray(versions) ? versions : []);
}

function fillHistory(id, versions) {
  const list = $('history-list');
  list.replaceChildren();
  if (versions.length === 0) {
    const li = document.createElement('li');
    li.className = 'history-none';
    li.textContent = 'No previous versions.';
    list.append(li);
    return;
  }
  for (const entry of versions) {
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
    preview.textContent = previewText(entry.preview);
    preview.title = 'Show this version';
    preview.tabIndex = 0;
    preview.setAttribute('role', 'button');
    preview.setAttribute('aria-expanded', 'false');
    const open = () => toggleVersion(li, preview, id, entry.version);
    preview.addEventListener('click', open);
    preview.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); }
    });
    li.append(head, preview);
    list.append(li);
  }
}

// Shows a version's whole text under its preview, fetched when first opened;
// a second click hides it again.
async function toggleVersion(li, preview, id, version) {
  const shown = li.querySelector('.history-text');
  if (shown) {
    shown.remove();
    preview.setAttribute('aria-expanded', 'false');
    return;
  }
  try {
    const entry = await invoke('history_version', { id, version });
    if (state.selectedId !== id || !li.isConnected || li.querySelector('.history-text')) return;
    const full = document.createElement('div');
    full.className = 'history-text';
    full.textContent = entry.payload;
    li.append(full);
    preview.setAttribute('aria-expanded', 'true');
  } catch (e) {
    setStatus(`Failed to load version ${version}: ${errorText(e)}`, true);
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
    const summary = await invoke('restore_note', { id, version });
    patchList(summary);
    // The editor shows the restored text, fetched as any note's is.
    showNote(summary);
    setStatus(`Restored to v${version}`);
  } catch (e) {
    setStatus(`Restore failed: ${errorText(e)}`, true);
  }
}
