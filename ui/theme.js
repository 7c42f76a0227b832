// The light and dark themes, remembered in local storage.

import { KEY_THEME } from './text.js';
import { storageGet, storageSet } from './dom.js';

// ---------------------------------------------------------------------------
// Theme

export function storedTheme() {
  const t = storageGet(KEY_THEME);
  return t === 'light' || t === 'dark' ? t : 'dark';
}

export function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  storageSet(KEY_THEME, theme);
}

export function toggleTheme() {
  const current = document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  applyTheme(current === 'dark' ? 'light' : 'dark');
}
