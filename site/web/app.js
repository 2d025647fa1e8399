// The operator's console: one page, views chosen by the location's hash, data from the
// JSON API, live updates from /api/events (Server-Sent Events). No framework, nothing
// loaded from elsewhere: the unit has no internet.
'use strict';

const state = { csrf: null, loggedIn: false, passwordConfigured: false, readsNeedSession: false, view: null, source: null,
  refreshTimer: null, serverOffset: 0, unit: '' };

const $ = (id) => document.getElementById(id);

// "1 device", "2 devices".
const counted = (n, noun) => `${n} ${noun}${n === 1 ? '' : 's'}`;

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attrs) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
  return node;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
function clockText(ms) {
  if (!ms) return '—';
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
function dateTimeText(ms) {
  if (!ms) return '—';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clockText(ms)}`;
}
function ageText(ms) {
  if (!ms) return 'never';
  const s = Math.max(0, Math.round((serverNow() - ms) / 1000));
  return s < 60 ? `${s} s ago` : s < 3600 ? `${Math.round(s / 60)} min ago` : `${Math.round(s / 3600)} h ago`;
}
function valueText(value, unit) {
  if (value === null || value === undefined) return '—';
  const text = Math.abs(value) >= 1e6 || (value !== 0 && Math.abs(value) < 1e-3)
    ? value.toExponential(3) : String(Math.round(value * 1000) / 1000);
  return unit ? `${text} ${unit}` : text;
}
const secondsText = (s) => (s < 1 ? `${(s * 1000).toFixed(1)} ms` : `${valueText(s)} s`);
const serverNow = () => Date.now() + state.serverOffset;

function showMessage(text, kind) {
  const m = $('message');
  m.textContent = text;
  m.className = `message ${kind || ''}`;
  m.hidden = !text;
}

async function api(path, options) {
  const init = Object.assign({ credentials: 'same-origin', headers: {} }, options || {});
  if (init.body !== undefined) {
    init.method = init.method || 'POST';
    init.headers['Content-Type'] = 'application/json';
    if (state.csrf) init.headers['X-CSRF-Token'] = state.csrf;
    init.body = JSON.stringify(init.body);
  }
  const response = await fetch(path, init);
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  return { status: response.status, ok: response.ok, body: body || {} };
}

// --- session ------------------------------------------------------------------------------

function renderSession() {
  $('session-state').textContent = state.loggedIn ? 'operator' : 'read only';
  $('password').hidden = state.loggedIn;
  $('login-button').hidden = state.loggedIn;
  $('logout-button').hidden = !state.loggedIn;
}

async function loadSession() {
  const r = await api('/api/session');
  state.loggedIn = !!r.body.logged_in;
  state.csrf = r.body.csrf || null;
  state.passwordConfigured = !!r.body.password_configured;
  state.readsNeedSession = !!r.body.reads_need_session;
  renderSession();
  if (state.readsNeedSession && !state.loggedIn) showMessage('Log in to see this unit: it is reached from the network.', 'error');
}

async function login(event) {
  event.preventDefault();
  const password = $('password').value;
  if (!password) return showMessage('Enter the operator password.', 'error');
  const r = await api('/api/login', { body: { password } });
  $('password').value = '';
  if (r.ok) {
    state.loggedIn = true;
    state.csrf = r.body.csrf;
    showMessage('Logged in as operator.', 'ok');
    if (state.readsNeedSession) { connectEvents(); render(true); refreshAlarmCount(); }
  } else {
    state.loggedIn = false;
    state.csrf = null;
    showMessage(`Login refused: ${r.body.error || r.status}`, 'error');
  }
  renderSession();
}

async function logout() {
  await api('/api/logout', { body: {} });
  state.loggedIn = false;
  state.csrf = null;
  renderSession();
  showMessage('Logged out.', 'ok');
  if (state.readsNeedSession) {
    if (state.source) state.source.close();
    $('view').replaceChildren();
  }
}

// --- views --------------------------------------------------------------------------------

function commCell(device) {
  const c = device.comm;
  const cls = `state-${c.state.split(':')[0].replace(/\s/g, '')}`;
  const title = c.problem ? c.problem : null;
  return el('td', {}, el('span', { class: cls, title, text: c.state }),
    el('div', { class: 'muted', text: `traffic ${ageText(c.last_traffic)}` }));
}

async function viewSite(root) {
  const r = await api('/api/site');
  if (!r.ok) throw new Error(r.body.error || `site: ${r.status}`);
  const s = r.body;
  noteServer(s);
  const rows = s.devices.map((d) => el('tr', { 'data-id': d.data_id, class: d.active_alarms ? 'level-1' : null },
    el('td', {}, el('a', { href: `#/device/${d.data_id}`, text: d.name }),
      el('div', { class: 'muted', text: `#${d.data_id}` })),
    el('td', { class: 'hide-narrow' }, d.type, el('div', { class: 'muted', text: d.plugin })),
    el('td', { class: 'hide-narrow', text: d.where || '—' }),
    commCell(d),
    el('td', { class: 'hide-narrow' }, d.last_round.number ? `#${d.last_round.number} ${d.last_round.result}` : '—',
      el('div', { class: 'muted', text: d.last_round.number ? secondsText(d.last_round.seconds) : '' })),
    el('td', { class: 'num alarms', text: d.active_alarms }),
    el('td', { class: 'values' }, d.values.length ? d.values.map((v) =>
      el('div', { 'data-signal': v.signal_id, title: `${v.signal_id} at ${clockText(v.time)}` },
        `${v.meaning || v.signal_id}: `, el('strong', { text: v.kind === 'state' && v.info ? v.info : valueText(v.value, v.unit) }))) : '—')));
  root.replaceChildren(
    el('h2', {}, 'Site ', el('span', { class: 'muted',
      text: `round ${s.round.number || '—'}${s.round.time ? ` at ${clockText(s.round.time)}, ${secondsText(s.round.seconds)}` : ''} · ${counted(s.devices.length, 'device')} · ${counted(s.alarms_active, 'active alarm')}` })),
    el('div', { class: 'table-wrap' }, el('table', { id: 'devices' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Device' }), el('th', { class: 'hide-narrow', text: 'Type / plug-in' }),
        el('th', { class: 'hide-narrow', text: 'Port or address' }), el('th', { text: 'Communication' }),
        el('th', { class: 'hide-narrow', text: 'Last round' }), el('th', { text: 'Alarms' }), el('th', { text: 'Values' }))),
      el('tbody', {}, rows))));
}

const kLimitKeys = ['HLimit', 'SHLimit', 'LLimit', 'SLLimit', 'AlarmLevel', 'BDelay', 'EDelay'];

function limitsText(settings) {
  const parts = [];
  for (const key of kLimitKeys) if (settings[key] !== undefined) parts.push(`${key} ${settings[key]}`);
  return parts.join(', ') || '—';
}

async function viewDevice(root, id, firstTime) {
  const r = await api(`/api/devices/${encodeURIComponent(id)}/signals`);
  if (!r.ok) throw new Error(r.body.error || `device: ${r.status}`);
  noteServer(r.body);
  const d = r.body.device;
  const rows = r.body.signals.map((s) => {
    const stateText = s.state === 'alarm' ? `alarm (level ${s.level})` : s.state;
    return el('tr', { 'data-signal': s.signal_id, class: s.state === 'alarm' ? `level-${s.level || 1}` : null },
      el('td', {}, s.meaning || s.signal_id, el('div', { class: 'muted', text: s.signal_id })),
      el('td', { class: 'num value', text: s.kind === 'analog' ? valueText(s.value, s.unit) : (s.info || valueText(s.value)) }),
      el('td', { class: 'hide-narrow', text: clockText(s.time) }),
      el('td', { class: `state state-${s.state.replace(/\s/g, '')}`, text: stateText }),
      el('td', { class: 'limits', text: limitsText(s.settings) }));
  });
  const table = el('div', { class: 'table-wrap', id: 'signals-wrap' }, el('table', { id: 'signals' },
    el('thead', {}, el('tr', {}, el('th', { text: 'Signal' }), el('th', { text: 'Value' }),
      el('th', { class: 'hide-narrow', text: 'Time' }), el('th', { text: 'State' }), el('th', { text: 'Limits and delays' }))),
    el('tbody', {}, rows)));
  const heading = el('h2', { id: 'device-heading' }, `${d.name} `, el('span', { class: 'muted',
    text: `#${d.data_id} · ${d.type} · ${d.where || '—'} · ${d.comm.state}, traffic ${ageText(d.comm.last_traffic)} · ${counted(d.active_alarms, 'active alarm')}` }));
  if (!firstTime && $('signals-wrap')) {
    // Live refresh: the table only, so that an edit in progress is kept.
    $('device-heading').replaceWith(heading);
    $('signals-wrap').replaceWith(table);
    return;
  }
  root.replaceChildren(heading, table, thresholdEditor(d.data_id, r.body.signals));
}

function thresholdEditor(dataId, signals) {
  const analog = signals.filter((s) => s.kind === 'analog');
  if (!analog.length) return el('p', { class: 'muted', text: 'This device has no analog signals to set limits on.' });
  const select = el('select', { id: 'th-signal', 'aria-label': 'signal' },
    analog.map((s) => el('option', { value: s.signal_id, text: `${s.meaning || s.signal_id} (${s.signal_id})` })));
  const inputs = {};
  const fields = kLimitKeys.map((key) => {
    inputs[key] = el('input', { id: `th-${key}`, type: 'number', step: 'any', inputmode: 'decimal' });
    return el('label', {}, key, inputs[key]);
  });
  const result = el('div', { id: 'th-result', class: 'result' });
  const fill = () => {
    const s = analog.find((x) => x.signal_id === select.value);
    for (const key of kLimitKeys) inputs[key].value = s && s.settings[key] !== undefined ? s.settings[key] : '';
  };
  select.addEventListener('change', fill);
  fill();
  const form = el('form', { id: 'thresholds', class: 'editor' },
    el('h3', { text: 'Limits and delays' }),
    el('div', { class: 'grid' }, el('label', {}, 'Signal', select), fields),
    el('p', {}, el('button', { id: 'th-apply', type: 'submit', text: 'Apply' }), ' ',
      el('span', { class: 'muted', text: 'Changes need an operator login; the device applies them on its own thread.' })),
    result);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const before = analog.find((x) => x.signal_id === select.value) || { settings: {} };
    const body = { signal_id: select.value };
    for (const key of kLimitKeys) {
      const text = inputs[key].value.trim();
      if (text === '') continue;
      const value = Number(text);
      if (String(before.settings[key]) === text) continue;
      body[key] = key === 'AlarmLevel' ? Math.trunc(value) : value;
    }
    if (Object.keys(body).length === 1) {
      result.className = 'result error';
      result.textContent = 'Nothing changed.';
      return;
    }
    const r = await api(`/api/devices/${dataId}/thresholds`, { body });
    if (r.ok) {
      result.className = 'result ok';
      result.textContent = `Applied: library result ${r.body.result}.`;
      Object.assign(before.settings, body);
      delete before.settings.signal_id;
      scheduleRefresh(0);
    } else {
      result.className = 'result error';
      const why = r.status === 401 ? 'log in first (changes need an operator session)' : (r.body.error || `status ${r.status}`);
      result.textContent = `Refused (${r.status}${r.body.result !== undefined ? `, library result ${r.body.result}` : ''}): ${why}`;
    }
  });
  return form;
}

let deviceNames = {};
async function deviceList() {
  const r = await api('/api/devices');
  if (!r.ok) throw new Error(r.body.error || `devices: ${r.status}`);
  deviceNames = {};
  for (const d of r.body.devices) deviceNames[d.data_id] = d.name;
  return r.body.devices;
}

function queryOf(hash) {
  const at = hash.indexOf('?');
  return new URLSearchParams(at < 0 ? '' : hash.slice(at + 1));
}

async function viewAlarms(root, query, firstTime) {
  const params = new URLSearchParams();
  for (const key of ['device', 'level', 'from', 'to']) if (query.get(key)) params.set(key, query.get(key));
  params.set('limit', '200');
  const [r, devices] = await Promise.all([api(`/api/alarms?${params}`), firstTime ? deviceList() : Promise.resolve(null)]);
  if (!r.ok) throw new Error(r.body.error || `alarms: ${r.status}`);
  noteServer(r.body);
  const name = (id) => deviceNames[id] || `#${id}`;
  const activeRows = r.body.active.map((a) => el('tr', {
    class: `level-${a.event.level || 1}`, 'data-alarm': `${a.event.data_id}/${a.event.signal_id}/${a.event.alarm_id}` },
    el('td', { text: a.event.level }), el('td', { text: name(a.event.data_id) }),
    el('td', {}, a.event.meaning || a.event.signal_id, el('div', { class: 'muted', text: a.event.alarm_id })),
    el('td', { class: 'num', text: a.event.info || valueText(a.event.value) }),
    el('td', { text: dateTimeText(a.since) })));
  const journalRows = r.body.journal.map((j) => el('tr', {},
    el('td', { text: dateTimeText(j.time) }), el('td', { text: j.event.raised ? 'raised' : 'cleared' }),
    el('td', { text: j.event.level }), el('td', { text: name(j.event.data_id) }),
    el('td', {}, j.event.meaning || j.event.signal_id, el('div', { class: 'muted', text: j.event.alarm_id })),
    el('td', { class: 'num', text: j.event.info || valueText(j.event.value) })));
  const active = el('div', { id: 'active-wrap' }, el('h2', { text: `Active alarms (${r.body.active.length})` }),
    el('div', { class: 'table-wrap' }, el('table', { id: 'active-alarms' },
      el('thead', {}, el('tr', {}, ['Level', 'Device', 'Signal', 'Value', 'Since'].map((t) => el('th', { text: t })))),
      el('tbody', {}, activeRows.length ? activeRows : el('tr', { class: 'none' }, el('td', { colspan: 5, class: 'muted', text: 'No active alarms.' }))))));
  const journal = el('div', { id: 'journal-wrap' }, el('div', { class: 'table-wrap' }, el('table', { id: 'journal' },
    el('thead', {}, el('tr', {}, ['Time', 'Change', 'Level', 'Device', 'Signal', 'Value'].map((t) => el('th', { text: t })))),
    el('tbody', {}, journalRows))));
  if (!firstTime && $('active-wrap')) {
    $('active-wrap').replaceWith(active);
    $('journal-wrap').replaceWith(journal);
    return;
  }
  const deviceSelect = el('select', { id: 'f-device' }, el('option', { value: '', text: 'all devices' }),
    devices.map((d) => el('option', { value: d.data_id, text: d.name, selected: String(d.data_id) === query.get('device') })));
  const levelSelect = el('select', { id: 'f-level' }, el('option', { value: '', text: 'all levels' }),
    [1, 2, 3, 4].map((l) => el('option', { value: l, text: `level ${l}`, selected: String(l) === query.get('level') })));
  const toLocalInput = (ms) => { if (!ms) return ''; const d = new Date(Number(ms)); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`; };
  const from = el('input', { id: 'f-from', type: 'datetime-local', value: toLocalInput(query.get('from')) });
  const to = el('input', { id: 'f-to', type: 'datetime-local', value: toLocalInput(query.get('to')) });
  const filters = el('form', { class: 'filters' },
    el('label', {}, 'Device', deviceSelect), el('label', {}, 'Level', levelSelect),
    el('label', {}, 'From', from), el('label', {}, 'To', to), el('button', { type: 'submit', text: 'Filter' }));
  filters.addEventListener('submit', (event) => {
    event.preventDefault();
    const q = new URLSearchParams();
    if (deviceSelect.value) q.set('device', deviceSelect.value);
    if (levelSelect.value) q.set('level', levelSelect.value);
    if (from.value) q.set('from', String(new Date(from.value).getTime()));
    if (to.value) q.set('to', String(new Date(to.value).getTime()));
    location.hash = `#/alarms?${q}`;
  });
  root.replaceChildren(active, el('h2', { text: 'Journal' }), filters, journal);
}

const kRanges = [['5 min', 300e3], ['15 min', 900e3], ['1 h', 3600e3], ['6 h', 6 * 3600e3], ['24 h', 86400e3], ['7 days', 7 * 86400e3]];

function drawChart(points, from, to, unit) {
  const width = 800, height = 260, left = 56, right = 12, top = 12, bottom = 28;
  const chart = svg('svg', { id: 'chart', class: 'chart', viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: 'none', role: 'img' });
  chart.append(svg('line', { class: 'axis', x1: left, y1: height - bottom, x2: width - right, y2: height - bottom }));
  chart.append(svg('line', { class: 'axis', x1: left, y1: top, x2: left, y2: height - bottom }));
  const values = points.map((p) => p[1]).filter((v) => v !== null);
  let min = values.length ? Math.min(...values) : 0, max = values.length ? Math.max(...values) : 1;
  if (max - min < 1e-9) { min -= 1; max += 1; }
  const x = (t) => left + (t - from) / Math.max(1, to - from) * (width - left - right);
  const y = (v) => height - bottom - (v - min) / (max - min) * (height - top - bottom);
  for (const [v, anchor] of [[max, top + 4], [min, height - bottom]]) {
    const label = svg('text', { x: 4, y: anchor });
    label.textContent = valueText(v, unit);
    chart.append(label);
  }
  for (const [t, a] of [[from, 'start'], [to, 'end']]) {
    const label = svg('text', { x: x(t), y: height - 8, 'text-anchor': a });
    label.textContent = dateTimeText(t);
    chart.append(label);
  }
  const drawn = points.filter((p) => p[1] !== null);
  if (drawn.length) {
    chart.append(svg('polyline', { class: 'line', points: drawn.map((p) => `${x(p[0]).toFixed(1)},${y(p[1]).toFixed(1)}`).join(' ') }));
    for (const p of drawn) {
      const dot = svg('circle', { class: 'point', cx: x(p[0]).toFixed(1), cy: y(p[1]).toFixed(1), r: 2.5 });
      const tip = svg('title', {});
      tip.textContent = `${dateTimeText(p[0])}: ${valueText(p[1], unit)}`;
      dot.append(tip);
      chart.append(dot);
    }
  }
  return chart;
}

async function viewHistory(root, query, firstTime) {
  const devices = await deviceList();
  let device = query.get('device') || (devices[0] && String(devices[0].data_id)) || '';
  const range = Number(query.get('range')) || 900e3;
  let signals = [];
  if (device) {
    const r = await api(`/api/devices/${encodeURIComponent(device)}/signals`);
    if (r.ok) signals = r.body.signals.filter((s) => s.kind === 'analog');
  }
  let signal = query.get('signal') || (signals.find((s) => s.value !== null) || signals[0] || {}).signal_id || '';
  const to = serverNow(), from = to - range;
  let chart = el('p', { class: 'muted', text: 'Choose a device and a signal.' });
  let csv = null;
  if (device && signal) {
    const params = new URLSearchParams({ device, signal, from: String(Math.round(from)), to: String(Math.round(to)), max_points: '2000' });
    const r = await api(`/api/history?${params}`);
    if (r.ok) {
      chart = el('div', { id: 'chart-wrap' }, drawChart(r.body.points, from, to, r.body.unit),
        el('div', { class: 'muted', id: 'point-count', text: `${r.body.points.length} points` }));
      params.set('format', 'csv');
      csv = el('a', { id: 'csv', href: `/api/history?${params}`, download: `history-${device}-${signal}.csv`, text: 'Download CSV' });
    } else {
      chart = el('p', { class: 'result error', text: r.body.error || `history: ${r.status}` });
    }
  }
  if (!firstTime && $('chart-wrap') && chart.id === 'chart-wrap') {
    $('chart-wrap').replaceWith(chart);
    return;
  }
  const go = (changes) => {
    const q = new URLSearchParams({ device, signal, range: String(range) });
    for (const [k, v] of Object.entries(changes)) q.set(k, v);
    if (changes.device) q.delete('signal');
    location.hash = `#/history?${q}`;
  };
  const deviceSelect = el('select', { id: 'h-device', onchange: () => go({ device: deviceSelect.value }) },
    devices.map((d) => el('option', { value: d.data_id, text: d.name, selected: String(d.data_id) === device })));
  const signalSelect = el('select', { id: 'h-signal', onchange: () => go({ signal: signalSelect.value }) },
    signals.map((s) => el('option', { value: s.signal_id, text: `${s.meaning || s.signal_id}`, selected: s.signal_id === signal })));
  const rangeSelect = el('select', { id: 'h-range', onchange: () => go({ range: rangeSelect.value }) },
    kRanges.map(([label, ms]) => el('option', { value: ms, text: label, selected: ms === range })));
  root.replaceChildren(el('h2', { text: 'History' }),
    el('div', { class: 'filters' }, el('label', {}, 'Device', deviceSelect), el('label', {}, 'Signal', signalSelect),
      el('label', {}, 'Range', rangeSelect), csv), chart);
}

function noteServer(body) {
  if (body.unit !== undefined && body.unit !== state.unit) {
    state.unit = body.unit;
    $('unit').textContent = body.unit;
    document.title = `${body.unit} · qxr-site console`;
  }
  if (body.time) setClock(body.time);
}

function setClock(ms) {
  state.serverOffset = ms - Date.now();
  $('clock').textContent = dateTimeText(ms);
}

async function refreshAlarmCount() {
  const r = await api('/api/alarms?limit=1');
  if (r.ok) $('alarm-count').textContent = r.body.active.length ? r.body.active.length : '';
}

async function render(firstTime) {
  const hash = location.hash || '#/';
  const root = $('view');
  const path = hash.split('?')[0];
  const query = queryOf(hash);
  let name = 'site';
  try {
    const device = path.match(/^#\/device\/(\d+)$/);
    if (device) { name = 'device'; await viewDevice(root, device[1], firstTime); }
    else if (path === '#/alarms') { name = 'alarms'; await viewAlarms(root, query, firstTime); }
    else if (path === '#/history') { name = 'history'; await viewHistory(root, query, firstTime); }
    else await viewSite(root);
    if (firstTime && $('message').classList.contains('error') && /^Cannot show/.test($('message').textContent)) showMessage('');
  } catch (e) {
    showMessage(`Cannot show this view: ${e.message}`, 'error');
  }
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('current', a.dataset.view === name);
  state.view = name;
}

// Many events arrive together (a batch, then its alarms): one refresh for all of them.
function scheduleRefresh(delay) {
  if (state.refreshTimer) return;
  state.refreshTimer = setTimeout(() => {
    state.refreshTimer = null;
    render(false);
  }, delay === undefined ? 150 : delay);
}

function connectEvents() {
  if (state.source) state.source.close();
  const source = new EventSource('/api/events');
  state.source = source;
  const live = $('live');
  source.onopen = () => { live.textContent = 'live'; live.className = 'badge on'; };
  source.onerror = () => { live.textContent = 'offline'; live.className = 'badge off'; };
  source.addEventListener('clock', (e) => setClock(JSON.parse(e.data).time));
  for (const name of ['readings', 'round', 'device']) source.addEventListener(name, () => scheduleRefresh());
  source.addEventListener('alarm', () => { scheduleRefresh(); refreshAlarmCount(); });
}

window.addEventListener('DOMContentLoaded', () => {
  $('login').addEventListener('submit', login);
  $('logout-button').addEventListener('click', logout);
  window.addEventListener('hashchange', () => { showMessage(''); render(true); });
  loadSession().then(() => {
    if (state.readsNeedSession && !state.loggedIn) return;
    render(true);
    refreshAlarmCount();
    connectEvents();
  });
});
