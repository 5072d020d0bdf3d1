// Follow-ups: a table (overdue first, then the coming ones; search, sort,
// filters from the address) and an agenda grouped by day, a create/edit
// dialog, the reminder state of each follow-up, snooze, delete with undo,
// CSV export. The table or agenda choice is kept across reloads.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t, locale } from '../i18n.js';
import { parseTime, formatDateTime, formatTime, dayKey } from '../time.js';
import { downloadCsv, datedFilename } from '../csv.js';
import {
  createListState, toggleSort, loadList, rowsForExport, applySearchAndSort, setPageSize,
  filtersFromQuery, queryFromFilters,
} from '../list.js';
import {
  reminderState, timeOf, followUpMatches, FOLLOWUP_TEXT_FIELDS, FOLLOWUP_FILTER_KEYS,
} from '../followup-rules.js';
import { customerNameIndex, hrefForName } from '../links.js';
import { onPendingChange, isPendingDelete } from '../pending.js';
import { readPref, writePref } from '../prefs.js';
import { dataTable, pager, notify, button, loadingBox, errorBox, replaceKeepingFocus, clampedText } from '../ui.js';
import { followUpDialog, followUpActions, stateBadge } from './followup-actions.js';

export { reminderState };

const STATE_ORDER = { due: 0, waiting: 1, announced: 2 };
const MODES = ['table', 'agenda'];

// Earliest first puts what is overdue at the top and the coming ones after.
const state = createListState({
  name: 'followups',
  sortKeys: [...FOLLOWUP_TEXT_FIELDS, 'followUpTime', 'state'],
  defaultSort: { key: 'followUpTime', dir: 'asc' },
});
let mode = readPref('followups.mode', (v) => MODES.includes(v)) ?? 'table';

const text = (value) => (typeof value === 'string' ? value : '');

const source = {
  kind: 'followUps',
  fetchPage: (page, size) => api.followUps.page(page, size),
  fetchAll: () => api.followUps.all(),
  searchText: (f) => [...FOLLOWUP_TEXT_FIELDS.map((k) => text(f[k])), t(`state.${reminderState(f)}`)].join('\n'),
  sortValue: (f, key) => {
    if (key === 'followUpTime') return timeOf(f);
    if (key === 'state') return STATE_ORDER[reminderState(f)];
    return text(f[key]);
  },
  matches: (f, filters) => followUpMatches(f, filters),
};

// Items grouped as overdue (earlier days, latest first), today and upcoming
// (later days, earliest first); each group split by calendar day.
export function groupAgenda(items, now = new Date()) {
  const today = dayKey(now);
  const byDay = new Map();
  for (const f of [...items].sort((a, b) => timeOf(a) - timeOf(b))) {
    const when = parseTime(f.followUpTime);
    const key = when ? dayKey(when) : '0000-00-00';
    if (!byDay.has(key)) byDay.set(key, { day: key, date: when, items: [] });
    byDay.get(key).items.push(f);
  }
  const days = [...byDay.values()];
  return {
    overdue: days.filter((d) => d.day < today).reverse(),
    today: days.filter((d) => d.day === today),
    upcoming: days.filter((d) => d.day > today),
  };
}

function filterLabel(key, value) {
  if (key === 'state') return `${t('followup.state')}: ${t(`state.${value}`)}`;
  if (key === 'from') return t('followups.fromDay', { day: value });
  if (key === 'to') return t('followups.toDay', { day: value });
  return `${t(`followup.${key}`)}: ${value === '' ? t('common.none') : value}`;
}

// A customer's name, as a link to its page when the customers are known.
function nameLink(f, index, tag = 'span', cls = '') {
  const name = text(f.customerName);
  const href = hrefForName(index, name);
  return href
    ? h('a', { href, class: `record-link ${cls}`.trim() }, name)
    : h(tag, { class: cls || null }, name);
}

export function mount(root) {
  let alive = true;
  let loadSeq = 0;
  state.filters = filtersFromQuery(location.search, FOLLOWUP_FILTER_KEYS);

  const body = h('div', { class: 'list-body' });
  const chips = h('div', { class: 'chips-slot' });
  const search = h('input', {
    type: 'search',
    class: 'search',
    value: state.query,
    placeholder: t('followups.search'),
    'aria-label': t('followups.search'),
    oninput: debounce((e) => {
      state.query = e.target.value;
      state.page = 1;
      load();
    }, 250),
  });

  const modeButtons = MODES.map((m) => h('button', {
    type: 'button',
    class: 'btn seg',
    'aria-pressed': String(mode === m),
    onclick: () => {
      mode = m;
      writePref('followups.mode', mode);
      for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
      load();
    },
    dataset: { mode: m },
  }, t(m === 'table' ? 'followups.viewTable' : 'followups.viewAgenda')));

  const exportBtn = button(t('common.export'), async () => {
    exportBtn.disabled = true;
    try {
      const rows = await rowsForExport(state, source);
      const columns = [...FOLLOWUP_TEXT_FIELDS, 'followUpTime', 'state', 'createdAt'];
      downloadCsv(datedFilename(t('followups.file')), [
        columns.map((k) => t(`followup.${k}`)),
        ...rows.map((f) => [
          ...FOLLOWUP_TEXT_FIELDS.map((k) => text(f[k])),
          formatDateTime(parseTime(f.followUpTime)),
          t(`state.${reminderState(f)}`),
          formatDateTime(parseTime(f.createdAt)),
        ]),
      ]);
      notify(t('followups.exported', { n: rows.length }));
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    } finally {
      exportBtn.disabled = false;
    }
  });

  const newBtn = button(t('followups.new'), async () => {
    if (await followUpDialog(null)) load();
  }, { kind: 'primary' });

  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' },
      h('h1', {}, t('followups.title')),
      h('div', { class: 'toolbar' }, newBtn, exportBtn)),
    h('div', { class: 'filters' },
      search,
      h('div', { class: 'segmented', role: 'group', 'aria-label': t('followups.viewLabel') }, modeButtons),
      chips),
    body));

  function removeFilter(key) {
    delete state.filters[key];
    state.page = 1;
    history.replaceState(null, '', location.pathname + queryFromFilters(state.filters));
    load();
  }

  function renderChips() {
    const entries = Object.entries(state.filters);
    chips.replaceChildren(entries.length === 0 ? '' : h('ul', { class: 'filter-chips', 'aria-label': t('common.filters') },
      entries.map(([key, value]) => h('li', {}, h('span', {}, filterLabel(key, value)),
        button('×', () => removeFilter(key), { kind: 'chip', ariaLabel: t('common.removeFilter', { name: filterLabel(key, value) }) })))));
  }

  const columns = (index) => [
    ...FOLLOWUP_TEXT_FIELDS.map((key) => ({
      key,
      label: t(`followup.${key}`),
      cell: key === 'customerName'
        ? (f) => nameLink(f, index)
        : (f) => (text(f[key]) ? clampedText(text(f[key]), `${t(`followup.${key}`)}, ${text(f.customerName)}`) : ''),
      className: key === 'customerName' ? 'cell-title' : null,
    })),
    { key: 'followUpTime', label: t('followup.followUpTime'), text: (f) => formatDateTime(parseTime(f.followUpTime)), className: 'cell-nowrap' },
    { key: 'state', label: t('followup.state'), cell: (f) => stateBadge(f) },
  ];

  async function renderTable(seq, indexPromise) {
    const result = await loadList(state, source);
    const index = await indexPromise;
    if (!alive || seq !== loadSeq) return;
    const now = new Date();
    replaceKeepingFocus(body,
      dataTable({
        columns: columns(index),
        rows: result.rows,
        sort: { key: state.sortKey, dir: state.sortDir },
        onSort: (key) => { toggleSort(state, key); load(); },
        actions: (f) => followUpActions(f, load, now),
      }),
      pager({
        page: state.page,
        totalPages: result.totalPages,
        total: result.total,
        pageSize: state.pageSize,
        onPage: (p) => { state.page = p; load(); },
        onPageSize: (size) => { setPageSize(state, size); load(); },
      }));
  }

  async function renderAgenda(seq, indexPromise) {
    const all = (await api.followUps.all()).filter((f) => !isPendingDelete('followUps', f.id));
    const index = await indexPromise;
    if (!alive || seq !== loadSeq) return;
    const now = new Date();
    const shown = applySearchAndSort(all, { ...state, sortKey: null }, source);
    const groups = groupAgenda(shown, now);
    const dayTitle = new Intl.DateTimeFormat(locale(), { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' });
    const section = (key, days) => h('section', { class: `agenda-group agenda-${key}`, 'aria-labelledby': `agenda-${key}-title` },
      h('h2', { id: `agenda-${key}-title` }, t(`agenda.${key}`), ' ',
        h('span', { class: 'count' }, String(days.reduce((n, d) => n + d.items.length, 0)))),
      days.length === 0
        ? h('p', { class: 'muted' }, t('agenda.empty'))
        : days.map((d) => h('div', { class: 'agenda-day' },
          h('h3', {}, d.date && d.date.getUTCFullYear() > 1 ? dayTitle.format(d.date) : '—'),
          h('ul', { class: 'agenda-list' }, d.items.map((f) => h('li', { class: `agenda-item state-${reminderState(f, now)}` },
            h('time', { datetime: text(f.followUpTime) }, formatTime(parseTime(f.followUpTime) || now)),
            h('div', { class: 'agenda-main' },
              h('strong', { class: 'agenda-name' }, nameLink(f, index)),
              h('span', { class: 'agenda-meta' }, [f.dealStatus, f.customerLevel, f.industry].map(text).filter(Boolean).join(' · '))),
            stateBadge(f, now),
            h('div', { class: 'actions' }, followUpActions(f, load, now))))))));
    replaceKeepingFocus(body, h('div', { class: 'agenda' },
      section('overdue', groups.overdue),
      section('today', groups.today),
      section('upcoming', groups.upcoming)));
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loadingBox());
    renderChips();
    // The customers, for links from the names; the list works without them.
    const index = api.customers.all().then(customerNameIndex).catch(() => null);
    try {
      await (mode === 'agenda' ? renderAgenda(seq, index) : renderTable(seq, index));
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      replaceKeepingFocus(body, errorBox(err.message, load));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  const stopPending = onPendingChange(load);
  load();
  return () => {
    alive = false;
    stopPending();
  };
}
