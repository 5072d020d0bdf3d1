// Overview: counts, the follow-ups that need doing now, and small bar
// charts drawn as inline SVG. Every figure is counted by the server (the
// total of a list parameter query), so the overview reads a few short pages
// whatever the size of the lists. Every figure and bar links to the list
// that shows what it counted.

import * as api from '../api.js';
import { h, svg } from '../dom.js';
import { t, locale } from '../i18n.js';
import { parseTime, startOfDay, addDays, dayKey, formatDateTime } from '../time.js';
import { reminderState, rangeParams, intersectRanges } from '../followup-rules.js';
import { reminderHealthLine } from '../reminder-health.js';
import { hrefForFollowUp } from '../links.js';
import { queryFromFilters } from '../list.js';
import { loadingBox, errorBox } from '../ui.js';
import { currentAccount, isAdmin } from '../session.js';
import { followUpActions, stateBadge } from './followup-actions.js';

const MAX_BARS = 8;

// The bars of one field over the whole list: the stored values come most
// used first from the choices endpoint, and each bar's figure is the total
// of the list filtered by that value (one short page each). What the shown
// bars leave over (rarer values and records without one) is one bar that
// links nowhere. `list`: the list's address; `extra`: filters every bar
// link carries besides the field's own.
async function fieldBars(values, total, key, list, countFor, extra = {}) {
  const shown = values.length > MAX_BARS ? values.slice(0, MAX_BARS - 1) : values;
  const entries = await Promise.all(shown.map(async (value) => ({
    label: value,
    count: await countFor(value),
    href: `${list}${queryFromFilters({ [key]: value, ...extra })}`,
  })));
  const rest = total - entries.reduce((n, e) => n + e.count, 0);
  if (rest > 0) entries.push({ label: t(values.length > shown.length ? 'common.other' : 'common.none'), count: rest });
  return entries.filter((e) => e.count > 0).sort((a, b) => b.count - a.count);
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

// The figures count what still needs doing: done follow-ups are left out.
const OPEN = { done: 'false' };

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

// The follow-ups to do now: every open one whose time is before the end of
// today, overdue or later today, whether or not its reminder card has been
// posted (a posted card is no reason to forget it). The earliest lead.
async function attentionItems(now) {
  const endOfToday = addDays(startOfDay(now), 1);
  const reply = await api.followUps.page(1, ATTENTION_MAX, { ...rangeParams({ to: endOfToday }), ...OPEN, sort: 'followUpTime', order: 'asc' });
  return { count: reply.total, items: reply.items };
}

function attentionList({ count, items }, now) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return h('section', { class: 'attention', 'aria-labelledby': 'attention-title' },
    h('h2', { id: 'attention-title' }, t('overview.attention'), ' ', h('span', { class: 'count' }, String(count))),
    count === 0
      ? h('p', { class: 'muted' }, t('overview.nothingDue'))
      : h('ul', { class: 'attention-list' }, items.map((f) => {
        const href = hrefForFollowUp(f);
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
        const href = hrefForFollowUp(f);
        const when = formatDateTime(parseTime(f.followUpTime));
        return h('li', { class: `state-${reminderState(f, now)}` },
          h('time', { datetime: text(f.followUpTime) }, when),
          href ? h('a', { href, class: 'record-link' }, text(f.customerName)) : h('span', {}, text(f.customerName)),
          stateBadge(f, now),
          h('div', { class: 'actions' }, followUpActions(f, reload, now, when)));
      })),
    h('p', {}, h('a', { href: `/followups${queryFromFilters({ owner: 'me' })}` }, t('overview.allMine'))));
}

// The distribution charts: the customers by status and by type, the
// follow-ups (done ones too) by deal status, each over the whole list.
async function distributionCharts() {
  const [customerChoices, followUpChoices, customers, followUps] = await Promise.all([
    api.customers.choices(), api.followUps.choices(),
    api.customers.page(1, 1), api.followUps.page(1, 1),
  ]);
  const list = (choices, key) => (Array.isArray(choices?.[key]) ? choices[key].filter((v) => typeof v === 'string') : []);
  const customerCount = (key) => async (value) => (await api.customers.page(1, 1, { [key]: value })).total;
  const followUpCount = (key) => async (value) => (await api.followUps.page(1, 1, { [key]: value })).total;
  const [byStatus, byType, byDeal] = await Promise.all([
    fieldBars(list(customerChoices, 'statusProgress'), customers.total, 'statusProgress', '/customers', customerCount('statusProgress')),
    fieldBars(list(customerChoices, 'type'), customers.total, 'type', '/customers', customerCount('type')),
    // The follow-up list shows open ones unless told otherwise; the bar counts all.
    fieldBars(list(followUpChoices, 'dealStatus'), followUps.total, 'dealStatus', '/followups', followUpCount('dealStatus'), { done: 'all' }),
  ]);
  return { customers, followUps, byStatus, byType, byDeal };
}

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
      const [mine, charts, due, health, attention, week] = await Promise.all([
        member ? myItems() : null,
        distributionCharts(),
        // Every open follow-up whose time has passed, announced or not.
        api.followUps.page(1, 1, { ...rangeParams({ to: now }), ...OPEN }),
        reminderHealthLine(),
        attentionItems(now),
        nextSevenDays(now),
      ]);
      const { customers, followUps } = charts;
      if (!alive || seq !== loadSeq) return;
      const today = dayKey(now);
      const weekFilter = waitingBetween(today, dayKey(addDays(startOfDay(now), 6)));
      body.replaceChildren(
        mine ? myList(mine, now, load) : '',
        health ?? '',
        h('div', { class: 'stats' },
          stat(t('overview.customers'), customers.total, '/customers'),
          stat(t('overview.followups'), followUps.total, '/followups'),
          stat(t('overview.due'), due.total, `/followups${queryFromFilters({ state: 'due' })}`, due.total > 0 ? 'alert' : ''),
          stat(t('overview.next7'), week.reduce((n, d) => n + d.count, 0), `/followups${queryFromFilters(weekFilter)}`)),
        attentionList(attention, now),
        h('div', { class: 'charts' },
          barChart(t('overview.byStatus'), charts.byStatus),
          barChart(t('overview.byType'), charts.byType),
          barChart(t('overview.byDeal'), charts.byDeal),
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
