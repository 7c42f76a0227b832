// The marrowlark page's entry module: wires the screens' modules to the
// document and shows the unlock screen. The screens live in modules of their
// own (unlock, workspace, status_panel, backups, theme); the page reaches the
// program only through bridge.js, and its pure functions are in text.js.

import { PANEL_REFRESH_MS } from './text.js';
import { askNotificationPermission } from './bridge.js';
import { $, isShown, on, onPromptKey, onUndoKey, show, state } from './dom.js';
import { applyTheme, storedTheme, toggleTheme } from './theme.js';
import { openStatusPanel, refreshStatusPanel } from './status_panel.js';
import {
  clearSearch,
  deleteNote,
  makeTabStop,
  newNote,
  onEditorKey,
  onListClick,
  onListKey,
  onSearchInput,
  openHistory,
  revealIndex,
  saveNote,
  schedulePaint,
} from './workspace.js';
import { ensureOwnerWidget, exportBackup, importBackup, onFileChosen } from './backups.js';
import {
  checkTypedName,
  closeDatabase,
  onNameInput,
  setupDone,
  showStep,
  unlockAction,
  updateLocation,
} from './unlock.js';

// ---------------------------------------------------------------------------
// Start

function ready() {
  updateLocation();
  checkTypedName();
  on('unlock-path', 'input', onNameInput);
  on('unlock-btn', 'click', unlockAction);
  on('unlock-db-btn', 'click', unlockAction);
  on('unlock-db-pass', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.repeat && !e.isComposing) { e.preventDefault(); unlockAction(); }
  });
  on('unlock-db-pass2', 'keydown', (e) => {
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
  on('editor-text', 'input', () => { state.unsaved = true; });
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
  document.addEventListener('keydown', onUndoKey);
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
