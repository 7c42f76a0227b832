// The unlock screen: the device step, then a database name and passphrase.

import { KEY_SETUP, NAME_CHECK_MS, confirmReason, dbNameNote, locationText, typedDbName } from './text.js';
import { bridgePresent, errorText, invoke, programFolders } from './bridge.js';
import { $, isShown, setStatus, show, state, storageGet, storageSet } from './dom.js';
import { clearSelection, refreshList, renderList } from './workspace.js';
import { ensureOwnerWidget } from './backups.js';

// ---------------------------------------------------------------------------
// Unlock flow

export function setupDone() {
  return storageGet(KEY_SETUP) === '1';
}

export function updateLocation() {
  const name = $('unlock-path').value;
  $('file-location-path').textContent = locationText(name, navigator.userAgent, bridgePresent(), programFolders());
  const note = dbNameNote(name);
  $('unlock-path-note').textContent = note;
  show($('unlock-path-note'), note !== '');
}

// ---------------------------------------------------------------------------
// The second passphrase field: shown while the typed name has no database or
// one without records, checked again as the name changes.

function showConfirmation(reason) {
  show($('unlock-db-confirm'), reason !== '');
  $('unlock-db-reason').textContent = reason;
  if (reason === '') $('unlock-db-pass2').value = '';
}

/** The reason to ask twice for `name`'s passphrase ('' for none); the latest answer is shown. */
async function askConfirmation(name) {
  const check = ++state.nameChecks;
  const reason = confirmReason(await invoke('db_status', { name }));
  if (check === state.nameChecks && !state.dbOpen) showConfirmation(reason);
  return reason;
}

export function onNameInput() {
  updateLocation();
  clearTimeout(state.nameTimer);
  state.nameTimer = setTimeout(checkTypedName, NAME_CHECK_MS);
}

export function checkTypedName() {
  clearTimeout(state.nameTimer);
  state.nameTimer = null;
  const name = typedDbName($('unlock-path').value);
  if (name === '') {
    state.nameChecks++;
    showConfirmation('');
    return;
  }
  askConfirmation(name).catch(() => { /* the unlock asks again and shows the error */ });
}

export function showStep(step) {
  show($('unlock-step1'), step === 1);
  show($('unlock-step2'), step === 2);
  show($('unlock-loading'), false);
  $(step === 1 ? 'unlock-pass' : 'unlock-path').focus();
}

export function unlockAction() {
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
  const confirmField = $('unlock-db-pass2');
  const passphrase = passField.value;
  const error = $('unlock-db-error');
  const btn = $('unlock-db-btn');
  if (name === '') { error.textContent = 'Name is required.'; return; }
  if (passphrase === '') { error.textContent = 'Passphrase is required.'; return; }
  error.textContent = '';
  btn.disabled = true;
  btn.textContent = 'Unlocking...';
  state.unlocking = true;
  let keepPassphrase = false;
  try {
    // Asked again here: the name may have changed since the last check.
    const confirming = isShown($('unlock-db-confirm'));
    clearTimeout(state.nameTimer);
    state.nameTimer = null;
    if (await askConfirmation(name) !== '') {
      if (!confirming || confirmField.value === '') {
        // The second field has just appeared, or is still empty: the passphrase stays for it.
        keepPassphrase = true;
        confirmField.focus();
        return;
      }
      if (confirmField.value !== passphrase) {
        error.textContent = 'Passphrases do not match.';
        passField.focus();
        return;
      }
    }
    const info = await invoke('open_db', { name, passphrase });
    state.session++;
    state.dbPath = info && typeof info.path === 'string' ? info.path : '';
    showConfirmation('');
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
    if (!keepPassphrase) {
      passField.value = '';
      confirmField.value = '';
    }
  }
}

export async function closeDatabase() {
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
  // The next database starts unfiltered: an old query would hide its notes.
  state.query = '';
  $('search-input').value = '';
  show($('search-clear'), false);
  state.notes = [];
  state.byId = new Map();
  renderList();
  clearSelection();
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
  checkTypedName();
  $('unlock-db-error').textContent = '';
  $('unlock-db-pass').value = '';
  $('unlock-db-pass').focus();
}
