// Overview: counts, the follow-ups that need doing now, and small bar
// charts drawn as inline SVG. Every figure is counted by the server (the
// total of a list parameter query, or the length of the leading run of a
// sorted one), so the overview reads a few short pages whatever the size of
// the lists. Every figure and bar links to the list that shows what it
// counted.

import * as api from '../api.js';
import { h, svg } from '../dom.js';
import { t, locale } from '../i18n.js';
import { parseTime, startOfDay, addDays, dayKey, formatDateTime } from '../time.js';
import { reminderState, rangeParams, intersectRanges } from '../followup-rules.js';
import { reminderHealthLine } from '../reminder-health.js';
import { hrefForName } from '../links.js';
import { leadingRun, queryFromFilters } from '../list.js';
import { loadingBox, errorBox } from '../ui.js';
import { currentAccount, isAdmin } from '../session.js';
import { followUpActions, stateBadge } from './followup-actions.js';

const MAX_BARS = 8;
// The distribution charts count the latest records entered, this many.
const SAMPLE = 100;

// Counts values; the largest first, the rest beyond MAX_BARS folded into
// "other". Each entry but "other" and the empty value links to `list`
// searched for its value.
export function countBy(items, key, list) {
  const counts = new Map();
  for (const item of items) {
    const value = typeof item[key] === 'string' && item[key].trim() !== '' ? item[key] : '';
    counts.set(value, (counts.get(value) || 0) + 1);
  }
  const sorted = [...counts.entries()]
    .map(([value, count]) => ({
      label: value === '' ? t('common.none') : value,
      count,
      href: value === '' ? null : `${list}${queryFromFilters({ q: value })}`,
    }))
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
    const bar = svg('g', { class: 'bar' },
      svg('title', {}, `${e.label}: ${e.count}`),
      // A wide transparent strip, so that the whole row takes the click.
      svg('rect', { x: 0, y, width, height: rowH, class: 'bar-hit' }),
      svg('text', { x: labelW - 8, y: y + rowH / 2, 'text-anchor': 'end', 'dominant-baseline': 'middle', class: 'bar-label' }, shorten(e.label)),
      svg('rect', { x: labelW, y: y + 4, width: w, height: rowH - 8, rx: 3, class: 'bar-rect' }),
      svg('text', { x: labelW + w + 6, y: y + rowH / 2, 'dominant-baseline': 'middle', class: 'bar-value' }, String(e.count)));
    chart.append(e.href
      ? svg('a', { href: e.href, class: 'bar-link', 'aria-label': `${e.label}: ${e.count}` }, bar)
      : bar);
  });
  wrap.append(chart);
  return wrap;
}

// The follow-ups still waiting on one day or a run of days (local days,
// both included), as a list link's filters.
export const waitingBetween = (from, to) => ({ state: 'waiting', from, to });

const followUpPage = (params) => (page, size) => api.followUps.page(page, size, params);
// The figures count what still needs doing: done follow-ups are left out.
const OPEN = { done: 'false' };
const notAnnounced = (f) => f.notificationSent !== true;

// Follow-ups still waiting whose time falls in today or the six days after,
// per day: the total of each day's range from now on. Each day links to the
// list of exactly those follow-ups.
async function nextSevenDays(now) {
  const first = startOfDay(now);
  const fmt = new Intl.DateTimeFormat(locale(), { month: 'numeric', day: 'numeric', weekday: 'short' });
  return Promise.all(Array.from({ length: 7 }, async (_, i) => {
    const day = addDays(first, i);
    const range = intersectRanges({ from: day, to: addDays(first, i + 1) }, { from: now, to: null });
    const count = range ? (await api.followUps.page(1, 1, { ...rangeParams(range), ...OPEN })).total : 0;
    return {
      label: fmt.format(day),
      count,
      href: `/followups${queryFromFilters(waitingBetween(dayKey(day), dayKey(day)))}`,
    };
  }));
}

function stat(label, value, href, kind = '') {
  return h('a', { class: `stat${kind ? ` stat-${kind}` : ''}`, href },
    h('span', { class: 'stat-value' }, String(value)),
    h('span', { class: 'stat-label' }, label));
}

const ATTENTION_MAX = 8;

// The follow-ups to do now: those not announced yet whose time is before
// the end of today (due ones and those still waiting today). Sorted by the
// announced flag they lead the list, the latest first, so the earliest are
// the last of that run.
async function attentionItems(now) {
  const endOfToday = addDays(startOfDay(now), 1);
  const run = await leadingRun(followUpPage({ ...rangeParams({ to: endOfToday }), ...OPEN, sort: 'notificationSent', order: 'asc' }), notAnnounced);
  const items = (await run.slice(Math.max(0, run.count - ATTENTION_MAX), run.count)).reverse();
  return { count: run.count, items };
}

function attentionList({ count, items }, now) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return h('section', { class: 'attention', 'aria-labelledby': 'attention-title' },
    h('h2', { id: 'attention-title' }, t('overview.attention'), ' ', h('span', { class: 'count' }, String(count))),
    count === 0
      ? h('p', { class: 'muted' }, t('overview.nothingDue'))
      : h('ul', { class: 'attention-list' }, items.map((f) => {
        const href = hrefForName(text(f.customerName));
        return h('li', { class: `state-${reminderState(f, now)}` },
          h('time', { datetime: text(f.followUpTime) }, formatDateTime(parseTime(f.followUpTime))),
          href ? h('a', { href, class: 'record-link' }, text(f.customerName)) : h('span', {}, text(f.customerName)),
          h('span', { class: 'agenda-meta' }, text(f.dealStatus)));
      })),
    count > items.length ? h('p', {}, h('a', { href: '/followups' }, t('overview.allFollowUps'))) : null);
}

const MINE_MAX = 8;

// A member's own open follow-ups, the earliest first: what the member has
// to do comes before the team's figures.
async function myItems() {
  const reply = await api.followUps.page(1, MINE_MAX, { ...OPEN, owner: 'me', sort: 'followUpTime', order: 'asc' });
  return { count: reply.total, items: reply.items };
}

function myList({ count, items }, now, reload) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return h('section', { class: 'attention my-followups', 'aria-labelledby': 'my-followups-title' },
    h('h2', { id: 'my-followups-title' }, t('overview.mine'), ' ', h('span', { class: 'count' }, String(count))),
    count === 0
      ? h('p', { class: 'muted' }, t('overview.nothingMine'))
      : h('ul', { class: 'attention-list' }, items.map((f) => {
        const href = hrefForName(text(f.customerName));
        const when = formatDateTime(parseTime(f.followUpTime));
        return h('li', { class: `state-${reminderState(f, now)}` },
          h('time', { datetime: text(f.followUpTime) }, when),
          href ? h('a', { href, class: 'record-link' }, text(f.customerName)) : h('span', {}, text(f.customerName)),
          stateBadge(f, now),
          h('div', { class: 'actions' }, followUpActions(f, reload, now, when)));
      })),
    h('p', {}, h('a', { href: `/followups${queryFromFilters({ owner: 'me' })}` }, t('overview.allMine'))));
}

// A chart's title, saying when it counts only the latest records.
const sampleTitle = (title, sample, total) =>
  (total > sample.length ? `${title} ${t('overview.sampleNote', { n: sample.length })}` : title);

export function mount(root) {
  let alive = true;
  let loadSeq = 0;
  const body = h('div', { class: 'overview', 'aria-busy': 'true' }, loadingBox());
  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' }, h('h1', {}, t('overview.title'))),
    body));

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    try {
      const now = new Date();
      const member = currentAccount() && !isAdmin();
      const [mine, customers, followUps, due, health, attention, week] = await Promise.all([
        member ? myItems() : null,
        api.customers.page(1, SAMPLE),
        api.followUps.page(1, SAMPLE, { sort: 'createdAt', order: 'desc' }),
        leadingRun(followUpPage({ ...rangeParams({ to: now }), ...OPEN, sort: 'notificationSent', order: 'asc' }), notAnnounced),
        reminderHealthLine(),
        attentionItems(now),
        nextSevenDays(now),
      ]);
      if (!alive || seq !== loadSeq) return;
      const today = dayKey(now);
      const weekFilter = waitingBetween(today, dayKey(addDays(startOfDay(now), 6)));
      body.replaceChildren(
        mine ? myList(mine, now, load) : '',
        health ?? '',
        h('div', { class: 'stats' },
          stat(t('overview.customers'), customers.total, '/customers'),
          stat(t('overview.followups'), followUps.total, '/followups'),
          stat(t('overview.due'), due.count, `/followups${queryFromFilters({ state: 'due' })}`, due.count > 0 ? 'alert' : ''),
          stat(t('overview.next7'), week.reduce((n, d) => n + d.count, 0), `/followups${queryFromFilters(weekFilter)}`)),
        attentionList(attention, now),
        h('div', { class: 'charts' },
          barChart(sampleTitle(t('overview.byStatus'), customers.items, customers.total), countBy(customers.items, 'statusProgress', '/customers')),
          barChart(sampleTitle(t('overview.byType'), customers.items, customers.total), countBy(customers.items, 'type', '/customers')),
          barChart(sampleTitle(t('overview.byDeal'), followUps.items, followUps.total), countBy(followUps.items, 'dealStatus', '/followups')),
          barChart(t('overview.next7Chart'), week)));
    } catch (err) {
      // The box tries again by itself, so the figures come back with the server.
      if (alive && seq === loadSeq) body.replaceChildren(errorBox(err.message, load));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  load();
  return () => { alive = false; };
}
