// Records per time bucket, stacked by level, drawn on a canvas.

const LEVEL_VARS = ['--debug', '--info', '--warning', '--error'];

// Bucket widths to choose from, so that a range gets at most about 60 bars.
const WIDTHS = [1, 5, 10, 30, 60, 300, 900, 3600, 6 * 3600, 86400, 7 * 86400].map((s) => s * 1000);

export function bucketWidth(spanMs, bars = 60) {
  return WIDTHS.find((w) => spanMs / w <= bars) ?? WIDTHS[WIDTHS.length - 1];
}

// The width for a range the service counts: whole minutes once the range
// holds ten of them, which the service answers from its rollup instead of
// counting the records; seconds only below.
export function rangeBucketWidth(spanMs) {
  const width = bucketWidth(spanMs);
  return width < 60000 && spanMs >= 10 * 60000 ? 60000 : width;
}

// "5 s", "15 min", "6 h", "1 d".
export function widthLabel(widthMs) {
  const s = widthMs / 1000;
  if (s % 86400 === 0) return `${s / 86400} d`;
  if (s % 3600 === 0) return `${s / 3600} h`;
  if (s % 60 === 0) return `${s / 60} min`;
  return `${s} s`;
}

// counts: Map from bucket start (ms) to [debug, info, warning, error].
// Returns what it drew: the records in the range and the tallest bar.
export function drawChart(canvas, counts, fromMs, toMs, widthMs) {
  const ratio = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 600;
  const cssHeight = canvas.clientHeight || 90;
  if (canvas.width !== Math.round(cssWidth * ratio)) canvas.width = Math.round(cssWidth * ratio);
  if (canvas.height !== Math.round(cssHeight * ratio)) canvas.height = Math.round(cssHeight * ratio);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, cssWidth, cssHeight);

  const style = getComputedStyle(document.documentElement);
  const colours = LEVEL_VARS.map((v) => style.getPropertyValue(v).trim());
  const muted = style.getPropertyValue('--muted').trim();

  const first = Math.floor(fromMs / widthMs) * widthMs;
  const n = Math.max(1, Math.ceil((toMs - first) / widthMs));
  let max = 0;
  let total = 0;
  for (let i = 0; i < n; i++) {
    const c = counts.get(first + i * widthMs);
    if (!c) continue;
    const sum = c[0] + c[1] + c[2] + c[3];
    max = Math.max(max, sum);
    total += sum;
  }
  const top = 14;
  const bottom = cssHeight - 14;
  const barWidth = cssWidth / n;
  for (let i = 0; i < n; i++) {
    const c = counts.get(first + i * widthMs);
    if (!c || max === 0) continue;
    let y = bottom;
    for (let lvl = 0; lvl < 4; lvl++) {
      const h = (c[lvl] / max) * (bottom - top);
      if (h <= 0) continue;
      ctx.fillStyle = colours[lvl];
      ctx.fillRect(i * barWidth + 1, y - h, Math.max(1, barWidth - 2), h);
      y -= h;
    }
  }
  ctx.fillStyle = muted;
  ctx.font = '11px system-ui, sans-serif';
  ctx.textBaseline = 'top';
  ctx.fillText(`max ${max} per ${widthLabel(widthMs)}`, 4, 1);
  ctx.textBaseline = 'bottom';
  // A range of a day or more names the dates too.
  const long = n * widthMs >= 86400000;
  const label = (ms) => (long
    ? new Date(ms).toLocaleString(undefined, { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    : new Date(ms).toLocaleTimeString(undefined, { hourCycle: 'h23' }));
  ctx.fillText(label(first), 4, cssHeight - 1);
  const end = label(first + n * widthMs);
  ctx.fillText(end, cssWidth - ctx.measureText(end).width - 4, cssHeight - 1);
  return { total, max };
}

export function countInto(counts, timeMs, widthMs, lvl) {
  const key = Math.floor(timeMs / widthMs) * widthMs;
  let c = counts.get(key);
  if (!c) counts.set(key, (c = [0, 0, 0, 0]));
  if (lvl >= 0 && lvl <= 3) c[lvl]++;
}
