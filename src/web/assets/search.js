// The search: the listing's fields, a table of results, "older" paging with
// last_loaded_record, a link that reproduces the search, and a chart of every
// matching record of the searched range per time bucket, counted by the
// service (GET /volume), not only the loaded pages.

import { drawChart, rangeBucketWidth, widthLabel } from './chart.js';
import {
  parseQueryString, queryString, recordDetail, recordRow, splitList,
} from './format.js';

const PAGE_SIZE = 70;

// "2021-03-04T10:00:00" in the viewer's zone, as a datetime-local input holds it.
function localInputValue(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function startSearch(config, el, showSearchView) {
  let query = '';       // the query string of the current search, without paging
  let records = [];
  let loading = false;
  let volumeRun = 0;    // the latest chart load; an older one that finishes late draws nothing

  async function loadApps() {
    try {
      const response = await config.access.fetch(`${config.api}/apps`);
      if (!response.ok) return;
      const names = (await response.json()).map((n) => String(n)).sort();
      const selected = new Set([...el.apps.selectedOptions].map((o) => o.value));
      el.apps.replaceChildren(...names.map((name) => {
        const option = new Option(name, name, false, selected.has(name));
        return option;
      }));
      el.knownApps.replaceChildren(...names.map((name) => new Option(name)));
    } catch {
      // The search itself reports an unreachable service.
    }
  }

  function formPairs() {
    const pairs = [...el.apps.selectedOptions].map((o) => ['apps[]', o.value]);
    if (el.from.value) pairs.push(['min_time', new Date(el.from.value).toISOString()]);
    if (el.to.value) pairs.push(['max_time', new Date(el.to.value).toISOString()]);
    if (el.regex.value) pairs.push(['search_regex', el.regex.value]);
    for (const pair of splitList(el.meta.value)) pairs.push(['meta[]', pair]);
    return pairs;
  }

  function fillForm(pairs) {
    const apps = new Set();
    el.from.value = '';
    el.to.value = '';
    el.regex.value = '';
    const meta = [];
    for (const [key, value] of pairs) {
      if (key === 'apps[]') apps.add(value);
      else if (key === 'min_time') el.from.value = localInputValue(new Date(value));
      else if (key === 'max_time') el.to.value = localInputValue(new Date(value));
      else if (key === 'search_regex') el.regex.value = value;
      else if (key === 'meta[]') meta.push(value);
    }
    el.meta.value = meta.join(', ');
    for (const name of apps) {
      if (![...el.apps.options].some((o) => o.value === name)) el.apps.append(new Option(name, name));
    }
    for (const option of el.apps.options) option.selected = apps.has(option.value);
  }

  function row(record) {
    return recordRow(record, 'tr', 'td', 'record');
  }

  function toggle(tr) {
    if (tr.detail) {
      tr.detail.remove();
      tr.detail = null;
      tr.setAttribute('aria-expanded', 'false');
      return;
    }
    const detail = document.createElement('tr');
    const td = document.createElement('td');
    td.colSpan = 4;
    td.append(recordDetail(tr.record));
    detail.append(td);
    tr.after(detail);
    tr.detail = detail;
    tr.setAttribute('aria-expanded', 'true');
  }

  function drawVolume(counts, fromMs, toMs, widthMs) {
    const { total, max } = drawChart(el.chart, counts, fromMs, toMs, widthMs);
    el.chart.setAttribute('aria-label',
      `${total} records in the searched range by level, at most ${max} per ${widthLabel(widthMs)}`);
  }

  // The chart of the whole searched range. An open end of the range is found
  // from a coarse count first (a day per bucket), then counted again finer
  // within what that showed, until the width suits the range.
  async function loadVolume(pairs) {
    const run = ++volumeRun;
    const bound = (key) => {
      const pair = pairs.find(([k]) => k === key);
      return pair ? Date.parse(pair[1]) : null;
    };
    const from = bound('min_time');
    const to = bound('max_time');
    const filters = pairs.filter(([key]) => key !== 'min_time' && key !== 'max_time');
    let after = from;
    let before = to;
    let width = from !== null && to !== null ? rangeBucketWidth(to - from) : 86400000;
    el.chartNote.textContent = '';
    for (let round = 0; ; round++) {
      const range = [...filters];
      if (after !== null) range.push(['min_time', new Date(after).toISOString()]);
      if (before !== null) range.push(['max_time', new Date(before).toISOString()]);
      range.push(['bucket', String(width / 1000)]);
      let answer;
      try {
        const response = await config.access.fetch(`${config.api}/volume?${queryString(range)}`);
        if (run !== volumeRun) return;
        if (!response.ok) {
          const reason = await response.json().then((body) => body.error, () => null);
          if (run !== volumeRun) return;
          el.chartNote.textContent = `No chart: ${reason ?? `the count failed (${response.status})`}`;
          drawVolume(new Map(), Date.now() - 60000, Date.now(), 1000);
          return;
        }
        answer = await response.json();
      } catch {
        return;  // the search reports an unreachable service
      }
      if (run !== volumeRun) return;
      const counts = new Map(answer.buckets.map((b) => [Date.parse(b.t), b.counts]));
      if (answer.buckets.length === 0) {
        const emptyFrom = from ?? Date.now() - 60000;
        const emptyTo = to ?? Date.now();
        drawVolume(counts, emptyFrom, emptyTo, rangeBucketWidth(emptyTo - emptyFrom));
        return;
      }
      const first = Date.parse(answer.buckets[0].t);
      const last = Date.parse(answer.buckets[answer.buckets.length - 1].t) + width;
      const viewFrom = from ?? first;
      const viewTo = to ?? last;
      const finer = rangeBucketWidth(viewTo - viewFrom);
      if (finer >= width || round === 3) {
        drawVolume(counts, viewFrom, viewTo, width);
        return;
      }
      // min_time is exclusive: a millisecond before the first bucket keeps it.
      after = from ?? first - 1;
      before = to ?? last;
      width = finer;
    }
  }

  async function load(older) {
    if (loading) return;
    loading = true;
    el.older.disabled = true;
    const paging = older && records.length ? `last_loaded_record=${records[records.length - 1].id}` : '';
    const qs = [query, paging].filter(Boolean).join('&');
    el.state.textContent = 'searching…';
    try {
      const response = await config.access.fetch(`${config.api}/logs${qs ? `?${qs}` : ''}`);
      if (response.status === 400) {
        el.state.textContent = 'The search was refused: check the times, the meta pairs (key:value) and the regex.';
        return;
      }
      if (!response.ok) {
        el.state.textContent = `The search failed (${response.status}); an invalid regex fails this way too.`;
        return;
      }
      const page = await response.json();
      if (!older) {
        records = [];
        el.rows.replaceChildren();
      }
      records.push(...page);
      el.rows.append(...page.map(row));
      el.older.disabled = page.length < PAGE_SIZE;
      el.state.textContent = `${records.length} records${page.length < PAGE_SIZE ? ', no older ones' : ''}`;
    } catch {
      el.state.textContent = 'The query API cannot be reached.';
    } finally {
      loading = false;
    }
  }

  function setLink() {
    const href = `#search?${query}`;
    el.link.href = href;
    history.replaceState(null, '', href);
  }

  function search() {
    const pairs = formPairs();
    query = queryString(pairs);
    load(false);
    loadVolume(pairs);
  }

  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    search();
    setLink();
  });
  el.older.addEventListener('click', () => load(true));
  el.rows.addEventListener('click', (event) => {
    const tr = event.target.closest('tr.record');
    if (tr) toggle(tr);
  });
  el.rows.addEventListener('keydown', (event) => {
    const tr = event.target.closest('tr.record');
    if (tr && (event.key === 'Enter' || event.key === ' ')) {
      event.preventDefault();
      toggle(tr);
    }
  });

  loadApps();
  setInterval(loadApps, 30000);
  el.apps.addEventListener('focus', loadApps);

  // A link to a search opens the search view and runs it.
  if (location.hash.startsWith('#search?') || location.hash === '#search') {
    const qs = location.hash.slice('#search?'.length);
    fillForm(parseQueryString(qs));
    search();
    el.link.href = `#search?${query}`;
    showSearchView();
  } else {
    el.link.href = '#search?';
  }
  // Shown again: applications may have appeared meanwhile.
  return loadApps;
}
