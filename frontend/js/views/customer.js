// One customer's page: every field, its follow-ups (those that name it,
// the latest time first), a new follow-up for it, and editing or deleting
// the customer.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';
import { reminderState, timeOf } from '../followup-rules.js';
import { isPendingDelete, onPendingChange } from '../pending.js';
import { button, loadingBox, errorBox } from '../ui.js';
import { CUSTOMER_FIELDS, WIDE_FIELDS, customerDialog, deleteCustomer } from './customer-actions.js';
import { followUpDialog, followUpActions, stateBadge, outcomeLine } from './followup-actions.js';
import { historyList, followUpHistoryDialog } from './history.js';

const text = (value) => (typeof value === 'string' ? value : '');

export function mount(root, { params, navigate }) {
  let alive = true;
  let loadSeq = 0;
  const body = h('div', { class: 'customer-page', 'aria-busy': 'true' }, loadingBox());
  root.append(h('section', { class: 'view' },
    h('p', { class: 'back' }, h('a', { href: '/customers' }, t('customer.back'))),
    body));

  function followUpItem(f, now, reload) {
    return h('li', { class: `customer-followup state-${reminderState(f, now)}` },
      h('time', { datetime: text(f.followUpTime) }, formatDateTime(parseTime(f.followUpTime))),
      stateBadge(f, now),
      h('span', { class: 'agenda-meta' }, [f.dealStatus, f.customerLevel, f.industry].map(text).filter(Boolean).join(' · ')),
      outcomeLine(f),
      // The buttons name the time: every item here has the same customer.
      h('div', { class: 'actions' }, followUpActions(f, reload, now, formatDateTime(parseTime(f.followUpTime))),
        button(t('history.show'), () => followUpHistoryDialog(f, `${text(f.customerName)} ${formatDateTime(parseTime(f.followUpTime))}`),
          { ariaLabel: `${t('history.show')}: ${formatDateTime(parseTime(f.followUpTime))}` })));
  }

  function render(customer, followUps) {
    const name = text(customer.customerName) || t('customers.noName');
    document.title = `${name} · ${t('app.title')}`;
    const now = new Date();
    const sorted = followUps.filter((f) => !isPendingDelete('followUps', f.id)).sort((a, b) => timeOf(b) - timeOf(a));
    const fields = [...CUSTOMER_FIELDS.filter((k) => k !== 'customerName'), 'createdAt'];
    body.replaceChildren(
      h('div', { class: 'view-head' },
        h('h1', {}, name),
        h('div', { class: 'toolbar' },
          button(t('customer.edit'), async () => {
            if (await customerDialog(customer)) load();
          }),
          button(t('customer.delete'), async () => {
            if (await deleteCustomer(customer)) navigate('/customers');
          }, { kind: 'danger' }))),
      h('dl', { class: 'field-list' }, fields.map((k) => h('div', { class: `field${WIDE_FIELDS.has(k) ? ' field-wide' : ''}` },
        h('dt', {}, t(`customer.${k}`)),
        h('dd', {}, k === 'createdAt' ? formatDateTime(parseTime(customer.createdAt)) : (text(customer[k]) || '—'))))),
      h('section', { class: 'customer-followups', 'aria-labelledby': 'customer-followups-title' },
        h('div', { class: 'view-head' },
          h('h2', { id: 'customer-followups-title' }, t('customer.followUps'), ' ', h('span', { class: 'count' }, String(sorted.length))),
          button(t('customer.newFollowUp'), async () => {
            const prefill = { customerName: text(customer.customerName), owner: text(customer.owner) };
            if (await followUpDialog(null, { prefill })) load();
          }, { kind: 'primary' })),
        sorted.length === 0
          ? h('p', { class: 'muted' }, t('customer.noFollowUps'))
          : h('ul', { class: 'customer-followup-list' }, sorted.map((f) => followUpItem(f, now, load)))),
      historySection(customer));
  }

  // The customer's history, read when the user opens it; a reload of the
  // page (after an edit, say) keeps it open and reads it again.
  let historyOpen = false;
  function historySection(customer) {
    const panel = h('div', { id: 'customer-history-panel', hidden: !historyOpen });
    const toggle = h('button', { type: 'button', class: 'btn', id: 'customer-history-toggle', 'aria-expanded': String(historyOpen), 'aria-controls': 'customer-history-panel' },
      t(historyOpen ? 'history.hide' : 'history.show'));
    const fill = () => panel.replaceChildren(historyList((page, size) => api.changes.ofCustomer(customer.id ?? params.id, page, size)));
    if (historyOpen) fill();
    toggle.addEventListener('click', () => {
      historyOpen = !historyOpen;
      toggle.setAttribute('aria-expanded', String(historyOpen));
      toggle.textContent = t(historyOpen ? 'history.hide' : 'history.show');
      panel.hidden = !historyOpen;
      if (historyOpen) fill();
      else panel.replaceChildren();
    });
    return h('section', { class: 'customer-history', 'aria-labelledby': 'customer-history-title' },
      h('div', { class: 'view-head' }, h('h2', { id: 'customer-history-title' }, t('history.title')), toggle),
      panel);
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    try {
      if (isPendingDelete('customers', params.id)) {
        navigate('/customers', { replace: true });
        return;
      }
      const customer = await api.customers.get(params.id);
      const followUps = text(customer?.customerName) ? await api.followUps.forCustomer(customer.customerName) : [];
      if (!alive || seq !== loadSeq) return;
      render(customer, followUps);
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      body.replaceChildren(err.status === 404
        ? h('div', { class: 'form-error', role: 'alert' }, h('p', {}, err.message), h('a', { href: '/customers' }, t('customer.back')))
        : errorBox(err.message, load));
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
