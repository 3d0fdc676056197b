// The live tail: one WebSocket on the feed, filtered by its URL, resumed with
// after_id (after a pause, a restart of the service, or a replay cut short),
// rendered once per frame with a bounded number of rows.

import { countInto, drawChart } from './chart.js';
import { queryString, recordDetail, recordRow, splitList } from './format.js';

export const MAX_ROWS = 1000;
const CHART_BUCKET_MS = 5000;
const CHART_SPAN_MS = 5 * 60 * 1000;
// Close code of a replay that stopped at its limit: resume at once.
const REPLAY_LIMIT_CLOSE = 4000;

export function startTail(config, el) {
  let socket = null;
  let lastId = null;      // the newest record shown: where to resume
  let paused = false;
  let filters = { apps: [], level: 0, regex: '' };
  let retryDelay = 500;
  let retryTimer = null;
  let pending = [];
  let frameRequested = false;
  let arrivals = 0;
  const rows = [];        // row elements, oldest first
  const counts = new Map();

  el.max.textContent = MAX_ROWS;

  function feedUrl() {
    const pairs = filters.apps.map((app) => ['apps[]', app]);
    if (filters.level > 0) pairs.push(['min_level', filters.level]);
    if (filters.regex) pairs.push(['search_regex', filters.regex]);
    if (lastId !== null) pairs.push(['after_id', lastId]);
    const qs = queryString(pairs);
    return qs ? `${config.feed}/?${qs}` : `${config.feed}/`;
  }

  function setState(text) {
    el.state.textContent = text;
  }

  function connect() {
    clearTimeout(retryTimer);
    const ws = new WebSocket(feedUrl(), config.access.protocols());
    socket = ws;
    setState(lastId === null ? 'connecting' : 'catching up');
    let opened = false;
    ws.onopen = () => {
      opened = true;
      if (socket === ws) {
        setState('live');
        el.note.textContent = '';
      }
    };
    ws.onmessage = (event) => {
      if (socket !== ws) return;
      const record = JSON.parse(event.data);
      // Ids only grow along the feed; anything else was shown already.
      if (lastId !== null && record.id <= lastId) return;
      lastId = record.id;
      retryDelay = 500;
      arrivals++;
      countInto(counts, new Date(record.create_t).getTime(), CHART_BUCKET_MS, record.lvl);
      pending.push(record);
      if (pending.length > MAX_ROWS) pending.splice(0, pending.length - MAX_ROWS);
      if (!frameRequested) {
        frameRequested = true;
        requestAnimationFrame(render);
      }
    };
    ws.onclose = (event) => {
      if (socket !== ws) return;  // replaced on purpose
      socket = null;
      if (event.code === REPLAY_LIMIT_CLOSE) {
        connect();
        return;
      }
      // A refused filter, a refused token and a service that is down look
      // alike from here; the query API tells the token's case apart, and
      // asks for another one if it must. The next attempt takes it.
      if (!opened) config.access.ready();
      if (!opened && filters.regex) {
        el.note.textContent = 'No connection: the service may be down, or it refused the regex '
          + '(back references and look-around are not supported).';
      }
      setState(`reconnecting in ${Math.round(retryDelay / 100) / 10} s`);
      retryTimer = setTimeout(connect, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 5000);
    };
  }

  function disconnect() {
    clearTimeout(retryTimer);
    if (socket) {
      const ws = socket;
      socket = null;
      ws.close(1000);
    }
  }

  function makeRow(record) {
    const row = recordRow(record, 'div', 'span', 'row');
    row.setAttribute('role', 'listitem');
    return row;
  }

  function toggle(row) {
    if (row.detail) {
      row.detail.remove();
      row.detail = null;
      row.setAttribute('aria-expanded', 'false');
    } else {
      row.detail = recordDetail(row.record);
      row.after(row.detail);
      row.setAttribute('aria-expanded', 'true');
    }
  }

  function removeRow(row) {
    if (row.detail) row.detail.remove();
    row.remove();
  }

  function render() {
    frameRequested = false;
    const batch = pending;
    pending = [];
    if (batch.length === 0) return;
    const newestTop = el.newestTop.checked;
    const fragment = document.createDocumentFragment();
    const made = batch.map(makeRow);
    rows.push(...made);
    if (newestTop) {
      for (let i = made.length - 1; i >= 0; i--) fragment.append(made[i]);
      el.rows.prepend(fragment);
    } else {
      const atBottom = el.rows.scrollTop + el.rows.clientHeight >= el.rows.scrollHeight - 4;
      fragment.append(...made);
      el.rows.append(fragment);
      if (atBottom) el.rows.scrollTop = el.rows.scrollHeight;
    }
    if (rows.length > MAX_ROWS) for (const row of rows.splice(0, rows.length - MAX_ROWS)) removeRow(row);
    el.count.value = rows.length;
  }

  function reorder() {
    const ordered = el.newestTop.checked ? [...rows].reverse() : rows;
    const fragment = document.createDocumentFragment();
    for (const row of ordered) {
      fragment.append(row);
      if (row.detail) fragment.append(row.detail);
    }
    el.rows.replaceChildren(fragment);
    el.rows.scrollTop = el.newestTop.checked ? 0 : el.rows.scrollHeight;
  }

  function clearRows() {
    rows.length = 0;
    pending = [];
    el.rows.replaceChildren();
    el.count.value = 0;
  }

  el.rows.addEventListener('click', (event) => {
    const row = event.target.closest('.row');
    if (row) toggle(row);
  });
  el.rows.addEventListener('keydown', (event) => {
    const row = event.target.closest('.row');
    if (!row) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      toggle(row);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      let next = event.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
      while (next && !next.classList.contains('row')) {
        next = event.key === 'ArrowDown' ? next.nextElementSibling : next.previousElementSibling;
      }
      if (next) next.focus();
    }
  });

  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    const regex = el.regex.value.trim();
    if (regex) {
      try {
        new RegExp(regex);
      } catch {
        el.note.textContent = 'That regular expression does not parse.';
        return;
      }
    }
    el.note.textContent = '';
    filters = { apps: splitList(el.apps.value), level: Number(el.level.value), regex };
    // A new filter starts a new tail: what is shown was chosen by the old one.
    disconnect();
    clearRows();
    lastId = null;
    if (!paused) connect();
  });

  el.pause.addEventListener('click', () => {
    paused = !paused;
    el.pause.textContent = paused ? 'Resume' : 'Pause';
    el.pause.setAttribute('aria-pressed', String(paused));
    if (paused) {
      disconnect();
      setState('paused');
    } else {
      connect();  // with after_id: what was stored meanwhile comes first
    }
  });
  el.clear.addEventListener('click', clearRows);
  el.newestTop.addEventListener('change', reorder);

  setInterval(() => {
    el.rate.value = arrivals;
    arrivals = 0;
    const now = Date.now();
    for (const key of counts.keys()) if (key < now - CHART_SPAN_MS - CHART_BUCKET_MS) counts.delete(key);
    if (!el.chart.closest('[hidden]')) drawChart(el.chart, counts, now - CHART_SPAN_MS, now, CHART_BUCKET_MS);
  }, 1000);

  connect();
}
