// Follow-ups: a table (overdue first, then the coming ones; search, sort,
// time filters from the address) and an agenda grouped by day, a
// create/edit dialog, the reminder state of each follow-up, done and
// reopen, snooze, delete with undo, and the export of what the search
// selects. Done follow-ups leave both views unless the user asks for them;
// a line above the list says whether reminders are being delivered. The server
// searches, sorts, selects the time ranges and pages; the table or agenda
// choice is kept across reloads.

import * as api from '../api.js';
import { currentAccount, isAdmin } from '../session.js';
import { h, debounce } from '../dom.js';
import { t, locale } from '../i18n.js';
import { parseTime, formatDateTime, formatTime, dayKey, startOfDay, addDays } from '../time.js';
import {
  createListState, toggleSort, loadList, listParams, setPageSize, filtersFromQuery, restoreSort, pageFromQuery, PAGE_SIZES,
} from '../list.js';
import {
  reminderState, FOLLOWUP_TEXT_FIELDS, FOLLOWUP_FILTER_KEYS, FOLLOWUP_STATES, filterRange, rangeParams, intersectRanges,
  DONE_CHOICES, doneChoice, doneParams,
} from '../followup-rules.js';
import { reminderHealthLine } from '../reminder-health.js';
import { hrefForName } from '../links.js';
import { onPendingChange, isPendingDelete } from '../pending.js';
import { readPref, writePref } from '../prefs.js';
import {
  dataTable, pager, notify, button, exportMenu, loadingBox, errorBox, replaceKeepingFocus, clampedText,
} from '../ui.js';
import { followUpDialog, followUpActions, stateBadge, outcomeLine } from './followup-actions.js';
import { FOLLOWUP_CHOICE_KEYS, choiceFilters, choiceParams } from '../choices.js';
import { savedViewsMenu } from '../saved-views.js';

export { reminderState };

const MODES = ['table', 'agenda'];
// The agenda shows this many of each group at first, and this many more
// each time the user asks.
const AGENDA_STEP = 20;

// Earliest first puts what is overdue at the top and the coming ones after.
const state = createListState({
  name: 'followups',
  sortKeys: [...FOLLOWUP_TEXT_FIELDS, 'owner', 'followUpTime', 'state'],
  defaultSort: { key: 'followUpTime', dir: 'asc' },
});
let mode = readPref('followups.mode', (v) => MODES.includes(v)) ?? 'table';
// How many of each agenda group are shown; kept while the page is open.
const agendaShown = { overdue: AGENDA_STEP, today: AGENDA_STEP, upcoming: AGENDA_STEP };

const text = (value) => (typeof value === 'string' ? value : '');

const source = {
  kind: 'followUps',
  fetchPage: (page, size, params) => api.followUps.page(page, size, params),
  // The state column sorts by the announced flag: the ones not announced
  // yet (due or waiting) first.
  sortParams: { state: 'notificationSent' },
  filterParams: (filters, now) => ({
    ...rangeParams(filterRange(filters, now)),
    ...doneParams(filters),
    ...choiceParams(filters, FOLLOWUP_CHOICE_KEYS),
  }),
};

function filterLabel(key, value) {
  if (key === 'state') return t(value === 'due' ? 'followups.filterDue' : 'followups.filterWaiting');
  if (key === 'from') return t('followups.fromDay', { day: value });
  if (key === 'to') return t('followups.toDay', { day: value });
  return value;
}

// A customer's name, as a link that finds the customer.
function nameLink(f, tag = 'span', cls = '') {
  const name = text(f.customerName);
  const href = hrefForName(name);
  return href
    ? h('a', { href, class: `record-link ${cls}`.trim() }, name)
    : h(tag, { class: cls || null }, name);
}

// The filters, the search and the table's page, as the address shows them.
function addressOf() {
  const params = new URLSearchParams(Object.entries(state.filters));
  if (state.query.trim() !== '') params.set('q', state.query.trim());
  if (mode === 'table' && state.page > 1) params.set('page', String(state.page));
  const query = params.toString();
  return location.pathname + (query ? `?${query}` : '');
}

// Follow-ups by calendar day, the days in the order they first come, each
// day's follow-ups earliest first.
export function byDay(items) {
  const days = new Map();
  for (const f of items) {
    const when = parseTime(f.followUpTime);
    const key = when ? dayKey(when) : '0000-00-00';
    if (!days.has(key)) days.set(key, { day: key, date: when, items: [] });
    days.get(key).items.push(f);
  }
  const time = (f) => parseTime(f.followUpTime)?.getTime() ?? 0;
  for (const d of days.values()) d.items.sort((a, b) => time(a) - time(b));
  return [...days.values()];
}

export function mount(root) {
  let alive = true;
  let loadSeq = 0;
  state.filters = filtersFromQuery(location.search, [...FOLLOWUP_FILTER_KEYS, ...FOLLOWUP_CHOICE_KEYS]);
  if (state.filters.state && !FOLLOWUP_STATES.includes(state.filters.state)) delete state.filters.state;
  // The open ones are the default, so the address names only the others.
  if (doneChoice(state.filters) === 'open') delete state.filters.done;
  const address = new URLSearchParams(location.search);
  // A member's list opens on the member's own follow-ups; "all" in the
  // owner filter shows the team's. Administrators keep the whole list.
  if (!address.has('owner') && currentAccount() && !isAdmin()) state.filters.owner = 'me';
  if (address.has('q')) state.query = address.get('q');
  // The overview's "due" figure links here; sorted by state, the past
  // follow-ups not announced yet lead. That order is shown, not kept as the
  // user's choice.
  if (state.filters.state === 'due') {
    state.sortKey = 'state';
    state.sortDir = 'asc';
  } else {
    restoreSort(state);
  }
  state.page = pageFromQuery(location.search) ?? state.page;
  history.replaceState(null, '', addressOf());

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
      history.replaceState(null, '', addressOf());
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
      history.replaceState(null, '', addressOf());
      for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
      load();
    },
    dataset: { mode: m },
  }, t(m === 'table' ? 'followups.viewTable' : 'followups.viewAgenda')));

  // Open, done or all: a choice of its own rather than a removable filter.
  const doneButtons = DONE_CHOICES.map((choice) => h('button', {
    type: 'button',
    class: 'btn seg',
    'aria-pressed': String(doneChoice(state.filters) === choice),
    onclick: () => {
      if (choice === 'open') delete state.filters.done;
      else state.filters.done = choice;
      for (const b of doneButtons) b.setAttribute('aria-pressed', String(b.dataset.done === choice));
      state.page = 1;
      history.replaceState(null, '', addressOf());
      load();
    },
    dataset: { done: choice },
  }, t(`followups.show.${choice}`)));

  const health = h('div', { class: 'health-slot' });

  const exporter = exportMenu(async (format) => {
    try {
      const name = await api.followUps.export(format, listParams(state, source));
      notify(t('export.done', { name }));
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    }
  });

  // Deal status, level and industry: select boxes, not chips.
  const choices = choiceFilters({
    keys: FOLLOWUP_CHOICE_KEYS,
    filters: state.filters,
    label: (key) => t(`followup.${key}`),
    load: () => api.followUps.choices(),
    onChange: () => {
      state.page = 1;
      history.replaceState(null, '', addressOf());
      load();
    },
  });
  const reloadAll = () => {
    choices.refresh();
    load();
  };

  const newBtn = button(t('followups.new'), async () => {
    if (await followUpDialog(null)) reloadAll();
  }, { kind: 'primary' });

  // A saved view holds the list parameters as the server reads them: done
  // "false" for the open ones (this list's default), "true" for the done
  // ones, no `done` for both; the state column's sort is notificationSent.
  // The day and state filters are relative to today and stay out of views.
  const views = savedViewsMenu({
    list: 'followUps',
    capture: () => {
      const filters = { ...choiceParams(state.filters, FOLLOWUP_CHOICE_KEYS), ...doneParams(state.filters) };
      const query = { filters, pageSize: state.pageSize };
      if (state.query.trim() !== '') query.q = state.query.trim();
      if (state.sortKey !== null) {
        Object.assign(query, { sort: source.sortParams[state.sortKey] ?? state.sortKey, order: state.sortDir });
      }
      return query;
    },
    apply: (query) => {
      state.query = typeof query.q === 'string' ? query.q : '';
      search.value = state.query;
      for (const key of Object.keys(state.filters)) delete state.filters[key];
      const given = query.filters ?? {};
      for (const key of FOLLOWUP_CHOICE_KEYS) if (typeof given[key] === 'string') state.filters[key] = given[key];
      if (given.done === 'true') state.filters.done = 'true';
      else if (given.done !== 'false') state.filters.done = 'all';
      for (const b of doneButtons) b.setAttribute('aria-pressed', String(b.dataset.done === doneChoice(state.filters)));
      const sort = query.sort === 'notificationSent' ? 'state' : query.sort;
      state.sortKey = state.sortKeys.includes(sort) ? sort : null;
      state.sortDir = query.order === 'desc' ? 'desc' : 'asc';
      if (state.sortKey === null) Object.assign(state, { sortKey: state.defaultSort.key, sortDir: state.defaultSort.dir });
      if (PAGE_SIZES.includes(query.pageSize)) setPageSize(state, query.pageSize);
      state.page = 1;
      choices.refresh();
      history.replaceState(null, '', addressOf());
      load();
    },
  });

  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' },
      h('h1', {}, t('followups.title')),
      h('div', { class: 'toolbar' }, views.element, newBtn, exporter)),
    h('div', { class: 'filters' },
      search,
      h('div', { class: 'segmented', role: 'group', 'aria-label': t('followups.viewLabel') }, modeButtons),
      h('div', { class: 'segmented', role: 'group', 'aria-label': t('followups.showLabel') }, doneButtons),
      choices.element,
      chips),
    health,
    body));

  function removeFilter(key) {
    // The order that came with the "due" filter goes with it.
    if (key === 'state' && state.filters.state === 'due') restoreSort(state);
    delete state.filters[key];
    state.page = 1;
    history.replaceState(null, '', addressOf());
    load();
  }

  function renderChips() {
    const entries = Object.entries(state.filters).filter(([key]) => key !== 'done' && !FOLLOWUP_CHOICE_KEYS.includes(key));
    chips.replaceChildren(entries.length === 0 ? '' : h('ul', { class: 'filter-chips', 'aria-label': t('common.filters') },
      entries.map(([key, value]) => h('li', {}, h('span', {}, filterLabel(key, value)),
        button('×', () => removeFilter(key), { kind: 'chip', ariaLabel: t('common.removeFilter', { name: filterLabel(key, value) }) })))));
  }

  const columns = [
    ...FOLLOWUP_TEXT_FIELDS.map((key) => ({
      key,
      label: t(`followup.${key}`),
      cell: key === 'customerName'
        ? (f) => nameLink(f)
        : (f) => (text(f[key]) ? clampedText(text(f[key]), `${t(`followup.${key}`)}, ${text(f.customerName)}`) : ''),
      className: key === 'customerName' ? 'cell-title' : null,
    })),
    { key: 'owner', label: t('followup.owner'), text: (f) => text(f.owner) },
    { key: 'followUpTime', label: t('followup.followUpTime'), text: (f) => formatDateTime(parseTime(f.followUpTime)), className: 'cell-nowrap' },
    { key: 'state', label: t('followup.state'), cell: (f) => h('span', { class: 'state-cell' }, stateBadge(f), outcomeLine(f)) },
  ];

  async function renderTable(seq) {
    const result = await loadList(state, source);
    if (!alive || seq !== loadSeq) return;
    history.replaceState(null, '', addressOf());
    const now = new Date();
    replaceKeepingFocus(body,
      dataTable({
        columns,
        rows: result.rows,
        sort: { key: state.sortKey, dir: state.sortDir },
        onSort: (key) => { toggleSort(state, key); load(); },
        actions: (f) => followUpActions(f, reloadAll, now),
        rowKey: (f) => f.id,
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

  // One group of the agenda: the follow-ups in its time range (and in the
  // filters' range) that the search finds, the first `agendaShown` of
  // them in its order. { items, total }.
  async function agendaGroup(group, now) {
    const range = intersectRanges(group.range, filterRange(state.filters, now));
    if (!range) return { items: [], total: 0 };
    const params = {
      ...rangeParams(range), ...doneParams(state.filters), ...choiceParams(state.filters, FOLLOWUP_CHOICE_KEYS),
      sort: 'followUpTime', order: group.order,
    };
    if (state.query.trim() !== '') params.q = state.query.trim();
    const pages = Math.ceil(agendaShown[group.key] / AGENDA_STEP);
    const items = [];
    let total = 0;
    for (let page = 1; page <= pages; page += 1) {
      const reply = await api.followUps.page(page, AGENDA_STEP, params);
      items.push(...reply.items);
      total = reply.total;
      if (page >= reply.totalPages) break;
    }
    return { items: items.filter((f) => !isPendingDelete('followUps', f.id)), total };
  }

  async function renderAgenda(seq) {
    const now = new Date();
    const today = startOfDay(now);
    const tomorrow = addDays(today, 1);
    // Overdue: the latest first, going back in time as more is shown.
    const groups = [
      { key: 'overdue', range: { from: null, to: today }, order: 'desc' },
      { key: 'today', range: { from: today, to: tomorrow }, order: 'asc' },
      { key: 'upcoming', range: { from: tomorrow, to: null }, order: 'asc' },
    ];
    const found = await Promise.all(groups.map((g) => agendaGroup(g, now)));
    if (!alive || seq !== loadSeq) return;
    const dayTitle = new Intl.DateTimeFormat(locale(), { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' });
    const section = ({ key }, { items, total }) => {
      const days = byDay(items);
      const rest = total - items.length;
      return h('section', { class: `agenda-group agenda-${key}`, 'aria-labelledby': `agenda-${key}-title` },
        h('h2', { id: `agenda-${key}-title` }, t(`agenda.${key}`), ' ', h('span', { class: 'count' }, String(total))),
        days.length === 0
          ? h('p', { class: 'muted' }, t('agenda.empty'))
          : days.map((d) => h('div', { class: 'agenda-day' },
            h('h3', {}, d.date && d.date.getUTCFullYear() > 1 ? dayTitle.format(d.date) : '—'),
            h('ul', { class: 'agenda-list' }, d.items.map((f) => h('li', { class: `agenda-item state-${reminderState(f, now)}`, 'data-focus-item': f.id },
              h('time', { datetime: text(f.followUpTime) }, formatTime(parseTime(f.followUpTime) || now)),
              h('div', { class: 'agenda-main' },
                h('strong', { class: 'agenda-name' }, nameLink(f)),
                h('span', { class: 'agenda-meta' }, [f.dealStatus, f.customerLevel, f.industry].map(text).filter(Boolean).join(' · ')),
                outcomeLine(f)),
              stateBadge(f, now),
              h('div', { class: 'actions' }, followUpActions(f, reloadAll, now))))))),
        rest > 0
          ? button(t('agenda.more', { n: Math.min(rest, AGENDA_STEP), rest }), () => {
            agendaShown[key] += AGENDA_STEP;
            load();
          }, { 'data-focus-key': `more-${key}` })
          : null);
    };
    replaceKeepingFocus(body, h('div', { class: 'agenda' }, groups.map((g, i) => section(g, found[i]))));
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loadingBox());
    renderChips();
    loadHealth();
    try {
      await (mode === 'agenda' ? renderAgenda(seq) : renderTable(seq));
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      replaceKeepingFocus(body, errorBox(err.message, load));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  // Read again with each load: a follow-up done or moved changes what is due.
  async function loadHealth() {
    const line = await reminderHealthLine();
    if (alive) health.replaceChildren(line ?? '');
  }

  const stopPending = onPendingChange(load);
  load();
  return () => {
    alive = false;
    stopPending();
  };
}
