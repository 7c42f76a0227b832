// The status panel: live figures of the open database and their chart.

import { chartGeometry, pushHistory, sizeKb } from './text.js';
import { errorText, invoke } from './bridge.js';
import { $, show, state } from './dom.js';

// ---------------------------------------------------------------------------
// Status panel

export function openStatusPanel() {
  show($('history-panel'), false);
  show($('status-panel'), true);
  refreshStatusPanel();
}

export async function refreshStatusPanel() {
  if (state.statusBusy) return;
  state.statusBusy = true;
  try {
    // One command with every figure: the export's size is counted without
    // making the export, and kept until the database changes.
    const stats = (await invoke('stats', {})) || {};
    const values = [stats.pages, stats.records, stats.terms,
      typeof stats.export_bytes === 'number' ? sizeKb(stats.export_bytes) : undefined];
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
