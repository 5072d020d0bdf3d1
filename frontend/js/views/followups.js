// Follow-ups: a table (server paging, search, sort) and an agenda grouped by
// day, a create/edit dialog, the reminder state of each follow-up and the
// "remind again" action, CSV export.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t, locale } from '../i18n.js';
import {
  parseTime, formatDateTime, formatTime, dayKey, toRfc3339Local,
  toLocalInputValue, fromLocalInputValue, zoneLabel,
} from '../time.js';
import { downloadCsv, datedFilename } from '../csv.js';
import { createListState, toggleSort, loadList, rowsForExport, applySearchAndSort } from '../list.js';
import { dataTable, pager, formDialog, confirmDialog, notify, button, loadingBox, errorBox, replaceKeepingFocus } from '../ui.js';

const TEXT_FIELDS = ['customerName', 'dealStatus', 'customerLevel', 'industry'];
const STATE_ORDER = { due: 0, waiting: 1, announced: 2 };

const state = createListState();
let mode = 'table';

const text = (value) => (typeof value === 'string' ? value : '');

// waiting: time not reached; due: time passed, not announced yet;
// announced: the reminder was posted.
export function reminderState(followUp, now = new Date()) {
  if (followUp.notificationSent === true) return 'announced';
  const when = parseTime(followUp.followUpTime);
  return when && when.getTime() < now.getTime() ? 'due' : 'waiting';
}

const timeOf = (f) => parseTime(f.followUpTime)?.getTime() ?? 0;

const source = {
  fetchPage: (page, size) => api.followUps.page(page, size),
  fetchAll: () => api.followUps.all(),
  searchText: (f) => [...TEXT_FIELDS.map((k) => text(f[k])), t(`state.${reminderState(f)}`)].join('\n'),
  sortValue: (f, key) => {
    if (key === 'followUpTime') return timeOf(f);
    if (key === 'state') return STATE_ORDER[reminderState(f)];
    return text(f[key]);
  },
};

function stateBadge(f) {
  const s = reminderState(f);
  return h('span', { class: `badge badge-${s}` }, t(`state.${s}`));
}

// The next full hour, as a sensible default for a new follow-up.
function nextHour() {
  const d = new Date();
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return d;
}

function followUpDialog(followUp) {
  const editing = Boolean(followUp);
  const known = api.followUps.all().catch(() => []);
  const suggestionsFor = (key) => known.then((list) => list.map((f) => text(f[key])));
  const fields = TEXT_FIELDS.map((name) => ({
    name,
    label: t(`followup.${name}`),
    value: editing ? text(followUp[name]) : '',
    suggestions: name === 'customerName' ? api.customers.names().catch(() => []) : suggestionsFor(name),
  }));
  fields.push({
    name: 'followUpTime',
    label: t('followup.followUpTime'),
    type: 'datetime-local',
    required: true,
    value: toLocalInputValue(editing ? parseTime(followUp.followUpTime) : nextHour()),
    hint: t('followups.timeHint', { zone: zoneLabel() }),
  });
  return formDialog({
    title: editing ? t('followups.editTitle') : t('followups.newTitle'),
    fields,
    onSubmit: async (values, changed) => {
      const when = fromLocalInputValue(values.followUpTime);
      if (!when) throw new Error(t('followups.badTime'));
      if (editing) {
        // Only what the user changed: an untouched time keeps its stored
        // form, and a colleague's edit of another field is not overwritten.
        const update = {};
        for (const name of changed) update[name] = values[name];
        if (changed.has('followUpTime')) update.followUpTime = toRfc3339Local(when);
        if (changed.size > 0) await api.followUps.update(followUp.id, update);
        notify(t('followups.updated'));
      } else {
        const body = {};
        for (const k of TEXT_FIELDS) body[k] = values[k];
        body.followUpTime = toRfc3339Local(when);
        await api.followUps.create(body);
        notify(t('followups.created'));
      }
    },
  });
}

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

export function mount(root) {
  let alive = true;
  let loadSeq = 0;

  const body = h('div', { class: 'list-body' });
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

  const modeButtons = ['table', 'agenda'].map((m) => h('button', {
    type: 'button',
    class: 'btn seg',
    'aria-pressed': String(mode === m),
    onclick: () => {
      mode = m;
      for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
      load();
    },
    dataset: { mode: m },
  }, t(m === 'table' ? 'followups.viewTable' : 'followups.viewAgenda')));

  const exportBtn = button(t('common.export'), async () => {
    exportBtn.disabled = true;
    try {
      const rows = await rowsForExport(state, source);
      const columns = [...TEXT_FIELDS, 'followUpTime', 'state', 'createdAt'];
      downloadCsv(datedFilename(t('followups.file')), [
        columns.map((k) => t(`followup.${k}`)),
        ...rows.map((f) => [
          ...TEXT_FIELDS.map((k) => text(f[k])),
          formatDateTime(parseTime(f.followUpTime)),
          t(`state.${reminderState(f)}`),
          formatDateTime(parseTime(f.createdAt)),
        ]),
      ]);
      notify(t('followups.exported', { n: rows.length }));
    } catch (err) {
      notify(err.message, 'error');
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
      h('div', { class: 'segmented', role: 'group', 'aria-label': t('followups.viewLabel') }, modeButtons)),
    body));

  const itemActions = (f) => {
    const name = text(f.customerName);
    const actions = [
      button(t('common.edit'), async () => {
        if (await followUpDialog(f)) load();
      }, { ariaLabel: `${t('common.edit')}: ${name}`, 'data-focus-key': `edit-${f.id}` }),
    ];
    if (f.notificationSent === true) {
      actions.push(button(t('followups.remindAgain'), async () => {
        try {
          await api.followUps.update(f.id, { notificationSent: false });
          notify(t('followups.reminded'));
          load();
        } catch (err) {
          notify(err.message, 'error');
        }
      }, { ariaLabel: `${t('followups.remindAgain')}: ${name}`, 'data-focus-key': `remind-${f.id}` }));
    }
    actions.push(button(t('common.delete'), async () => {
      if (!(await confirmDialog(t('followups.confirmDelete', { name }), t('common.delete')))) return;
      try {
        await api.followUps.remove(f.id);
        notify(t('followups.deleted'));
        load();
      } catch (err) {
        notify(err.message, 'error');
      }
    }, { kind: 'danger', ariaLabel: `${t('common.delete')}: ${name}` }));
    return actions;
  };

  const columns = [
    ...TEXT_FIELDS.map((key) => ({
      key,
      label: t(`followup.${key}`),
      text: (f) => text(f[key]),
      className: key === 'customerName' ? 'cell-title' : null,
    })),
    { key: 'followUpTime', label: t('followup.followUpTime'), text: (f) => formatDateTime(parseTime(f.followUpTime)), className: 'cell-nowrap' },
    { key: 'state', label: t('followup.state'), cell: stateBadge },
  ];

  async function renderTable(seq) {
    const result = await loadList(state, source);
    if (!alive || seq !== loadSeq) return;
    replaceKeepingFocus(body,
      dataTable({
        columns,
        rows: result.rows,
        sort: { key: state.sortKey, dir: state.sortDir },
        onSort: (key) => { toggleSort(state, key); load(); },
        actions: itemActions,
      }),
      pager({
        page: state.page,
        totalPages: result.totalPages,
        total: result.total,
        pageSize: state.pageSize,
        onPage: (p) => { state.page = p; load(); },
        onPageSize: (size) => { state.pageSize = size; state.page = 1; load(); },
      }));
  }

  async function renderAgenda(seq) {
    const all = await api.followUps.all();
    if (!alive || seq !== loadSeq) return;
    const now = new Date();
    const groups = groupAgenda(applySearchAndSort(all, { ...state, sortKey: null }, source), now);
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
              h('strong', { class: 'agenda-name' }, text(f.customerName)),
              h('span', { class: 'agenda-meta' }, [f.dealStatus, f.customerLevel, f.industry].map(text).filter(Boolean).join(' · '))),
            stateBadge(f),
            h('div', { class: 'actions' }, itemActions(f))))))));
    replaceKeepingFocus(body, h('div', { class: 'agenda' },
      section('overdue', groups.overdue),
      section('today', groups.today),
      section('upcoming', groups.upcoming)));
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loadingBox());
    try {
      await (mode === 'agenda' ? renderAgenda(seq) : renderTable(seq));
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      body.replaceChildren(errorBox(err.message));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  load();
  return () => { alive = false; };
}
