// The bridge: the one place that calls `window.marrowlark`, looked up afresh
// at every call (the page may run before the bridge exists, or without it).

import { BRIDGE_MISSING } from './text.js';

/** The error text of a rejection: the bridge rejects with plain strings. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function bridgePresent() {
  return typeof window !== 'undefined' && !!window.marrowlark;
}

/** Calls a command: one request, one reply. Fails at once when the page runs without the bridge. */
export function invoke(cmd, args = {}) {
  if (!bridgePresent() || typeof window.marrowlark.invoke !== 'function') {
    return Promise.reject(new Error(BRIDGE_MISSING));
  }
  try {
    return Promise.resolve(window.marrowlark.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The program's data folder and home folder, as the bridge states them ({} without it). */
export function programFolders() {
  const app = bridgePresent() ? window.marrowlark.app : null;
  if (!app || typeof app.dataDir !== 'string') return {};
  return { dataDir: app.dataDir, homeDir: typeof app.homeDir === 'string' ? app.homeDir : '' };
}

export function hasFileDialogs() {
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

export function notify(title, body) {
  if (!hasNotifications()) return;
  try {
    Promise.resolve(window.marrowlark.notification.send({ title, body })).catch(() => {});
  } catch { /* a notification is a courtesy */ }
}
// ---------------------------------------------------------------------------
// Notifications

export async function askNotificationPermission() {
  if (!bridgePresent() || !window.marrowlark.notification) return;
  try {
    const granted = await window.marrowlark.notification.isPermissionGranted();
    if (!granted) await window.marrowlark.notification.requestPermission();
  } catch (e) {
    console.error('notification permission:', errorText(e));
  }
}
