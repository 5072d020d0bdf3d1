// Overview: counts and small bar charts drawn as inline SVG.

import * as api from '../api.js';
import { h, svg } from '../dom.js';
import { t, locale } from '../i18n.js';
import { parseTime, startOfDay, addDays, dayKey } from '../time.js';
import { reminderState } from './followups.js';
import { loadingBox, errorBox } from '../ui.js';

const MAX_BARS = 8;

// Counts values; the largest first, the rest beyond MAX_BARS folded into "other".
export function countBy(items, key) {
  const counts = new Map();
  for (const item of items) {
    const value = typeof item[key] === 'string' && item[key].trim() !== '' ? item[key] : '';
    counts.set(value, (counts.get(value) || 0) + 1);
  }
  const sorted = [...counts.entries()]
    .map(([value, count]) => ({ label: value === '' ? t('common.none') : value, count }))
    .sort((a, b) => b.count - a.count);
  if (sorted.length <= MAX_BARS) return sorted;
  const rest = sorted.slice(MAX_BARS - 1).reduce((n, e) => n + e.count, 0);
  return [...sorted.slice(0, MAX_BARS - 1), { label: t('common.other'), count: rest }];
}

function shorten(label, max = 14) {
  const chars = [...label];
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : label;
}

// Horizontal bars: label, bar, count. Scales with its container.
function barChart(title, entries) {
  const wrap = h('figure', { class: 'chart' }, h('figcaption', {}, title));
  if (entries.length === 0) {
    wrap.append(h('p', { class: 'muted' }, t('overview.noData')));
    return wrap;
  }
  const rowH = 28;
  const labelW = 130;
  const barW = 200;
  const width = labelW + barW + 50;
  const height = entries.length * rowH + 4;
  const max = Math.max(1, ...entries.map((e) => e.count));
  const chart = svg('svg', {
    viewBox: `0 0 ${width} ${height}`,
    width: '100%',
    role: 'img',
    'aria-label': `${title}: ${entries.map((e) => `${e.label} ${e.count}`).join(', ')}`,
    class: 'chart-svg',
  });
  entries.forEach((e, i) => {
    const y = i * rowH + 2;
    const w = Math.max(e.count > 0 ? 2 : 0, Math.round((e.count / max) * barW));
    chart.append(svg('g', { class: 'bar' },
      svg('title', {}, `${e.label}: ${e.count}`),
      svg('text', { x: labelW - 8, y: y + rowH / 2, 'text-anchor': 'end', 'dominant-baseline': 'middle', class: 'bar-label' }, shorten(e.label)),
      svg('rect', { x: labelW, y: y + 4, width: w, height: rowH - 8, rx: 3, class: 'bar-rect' }),
      svg('text', { x: labelW + w + 6, y: y + rowH / 2, 'dominant-baseline': 'middle', class: 'bar-value' }, String(e.count))));
  });
  wrap.append(chart);
  return wrap;
}

// Follow-ups not yet passed whose time falls in today or the six days after.
export function nextSevenDays(followUps, now = new Date()) {
  const first = startOfDay(now);
  const end = addDays(first, 7);
  const fmt = new Intl.DateTimeFormat(locale(), { month: 'numeric', day: 'numeric', weekday: 'short' });
  const days = Array.from({ length: 7 }, (_, i) => {
    const date = addDays(first, i);
    return { key: dayKey(date), label: fmt.format(date), count: 0 };
  });
  const byKey = new Map(days.map((d) => [d.key, d]));
  for (const f of followUps) {
    const when = parseTime(f.followUpTime);
    if (!when || when < now || when >= end) continue;
    const day = byKey.get(dayKey(when));
    if (day) day.count += 1;
  }
  return days;
}

function stat(label, value, kind = '') {
  return h('div', { class: `stat${kind ? ` stat-${kind}` : ''}` },
    h('span', { class: 'stat-value' }, String(value)),
    h('span', { class: 'stat-label' }, label));
}

export function mount(root) {
  let alive = true;
  const body = h('div', { class: 'overview', 'aria-busy': 'true' }, loadingBox());
  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' }, h('h1', {}, t('overview.title'))),
    body));

  (async () => {
    try {
      const [customers, followUps] = await Promise.all([api.customers.all(), api.followUps.all()]);
      if (!alive) return;
      const now = new Date();
      const week = nextSevenDays(followUps, now);
      const due = followUps.filter((f) => reminderState(f, now) === 'due').length;
      body.replaceChildren(
        h('div', { class: 'stats' },
          stat(t('overview.customers'), customers.length),
          stat(t('overview.followups'), followUps.length),
          stat(t('overview.due'), due, due > 0 ? 'alert' : ''),
          stat(t('overview.next7'), week.reduce((n, d) => n + d.count, 0))),
        h('div', { class: 'charts' },
          barChart(t('overview.byStatus'), countBy(customers, 'statusProgress')),
          barChart(t('overview.byType'), countBy(customers, 'type')),
          barChart(t('overview.byDeal'), countBy(followUps, 'dealStatus')),
          barChart(t('overview.next7Chart'), week)));
    } catch (err) {
      if (alive) body.replaceChildren(errorBox(err.message));
    } finally {
      if (alive) body.removeAttribute('aria-busy');
    }
  })();

  return () => { alive = false; };
}
