// Backups and import: encrypted exports, imports of backups and JSON
// documents, the owner code and its widget, and the import result box.

import {
  BACKUP_DEFAULT_NAME,
  KEY_OWNER,
  MODAL_HIDE_MS,
  backupBody,
  buildBackupHeader,
  composeBackupV2,
  generateOwnerCode,
  importKind,
  isValidOwnerCode,
  ownerCodeFileName,
  ownerCodeFileText,
  ownerShort,
  parseBackupHeader,
  parseBackupV2,
  previewLine,
  strangerQuestion,
} from './text.js';
import { errorText, hasFileDialogs, invoke, notify, pickedPath } from './bridge.js';
import { $, ask, askPassword, download, setStatus, state, storageGet, storageSet } from './dom.js';
import { refreshList } from './workspace.js';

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

export function ensureOwnerWidget() {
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

export async function exportBackup() {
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

export async function importBackup() {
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

export async function onFileChosen() {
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
