// Shared by the tail and the search: level names, times in the viewer's zone,
// query strings in the service's own syntax.

export const LEVELS = ['Debug', 'Info', 'Warning', 'Error'];

const timeFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', second: '2-digit', fractionalSecondDigits: 3, hourCycle: 'h23',
});

export const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;

// The instant a record is filed under: its own time, else when it was stored.
export function effectiveTime(record) {
  return new Date(record.log_t ?? record.create_t);
}

export function formatTime(date) {
  return Number.isNaN(date.getTime()) ? '' : timeFormat.format(date);
}

export function levelName(lvl) {
  return LEVELS[lvl] ?? String(lvl);
}

// Brackets stay literal (the service does not take %5B/%5D for them) and every
// value is percent-encoded, a "+" included.
export function queryString(pairs) {
  return pairs.map(([key, value]) => `${key}=${encodeURIComponent(value)}`).join('&');
}

export function parseQueryString(text) {
  const pairs = [];
  for (const part of text.split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const decode = (s) => {
      try { return decodeURIComponent(s.replace(/\+/g, ' ')); } catch { return s; }
    };
    pairs.push(eq < 0 ? [decode(part), ''] : [decode(part.slice(0, eq)), decode(part.slice(eq + 1))]);
  }
  return pairs;
}

export function splitList(text) {
  return text.split(',').map((s) => s.trim()).filter((s) => s.length > 0);
}

// One record as a focusable line: time, level, app, message, each in a cell
// of its own (a table's row in the search, a list's item in the tail). Enter,
// Space or a click shows its full message and meta below it.
export function recordRow(record, rowTag, cellTag, className) {
  const row = document.createElement(rowTag);
  row.className = `${className} lvl-${record.lvl}`;
  row.tabIndex = 0;
  row.setAttribute('aria-expanded', 'false');
  for (const text of [formatTime(effectiveTime(record)), levelName(record.lvl), record.app, record.msg]) {
    const cell = document.createElement(cellTag);
    cell.textContent = text;
    row.append(cell);
  }
  row.children[1].className = 'lvl';
  row.record = record;
  return row;
}

// What a record's row shows when it is opened.
export function recordDetail(record) {
  const pre = document.createElement('pre');
  pre.className = 'meta';
  pre.textContent = `id ${record.id}  stored ${formatTime(new Date(record.create_t))}\n${record.msg}\nmeta ${JSON.stringify(record.meta, null, 2)}`;
  return pre;
}
