// One customer's page, where a salesperson works from: how to reach the
// customer at the top, then a timeline, the latest first: the follow-ups
// still to do (the late ones in red), the done ones with what came of them,
// and the record's history of changes. From here a follow-up is planned,
// an activity that already happened is logged, follow-ups are done (and
// the next one planned), and the customer is edited or deleted.
//
// The follow-ups are the server's answer for this customer: those linked
// to it, and old unlinked ones naming it while no other customer has its
// name. Old ones naming it while another customer has the same name could
// be either's: they are listed apart, each with a button that links it here.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';
import { reminderState, timeOf, isDone, isOverdue } from '../followup-rules.js';
import { isPendingDelete, onPendingChange } from '../pending.js';
import { button, loadingBox, errorBox, notify, replaceKeepingFocus } from '../ui.js';
import {
  CUSTOMER_FIELDS, CONTACT_FIELDS, WIDE_FIELDS, customerDialog, deleteCustomer,
} from './customer-actions.js';
import {
  followUpDialog, followUpActions, stateBadge, outcomeLine, logActivityDialog, kindLabel,
} from './followup-actions.js';
import { historyList, followUpHistoryDialog } from './history.js';

const text = (value) => (typeof value === 'string' ? value : '');

// A website as a link: an address without a scheme is taken as https; one
// with any scheme but http(s) is shown as text, never as a link.
export function websiteHref(value) {
  const v = value.trim();
  if (/^https?:\/\//i.test(v)) return v;
  if (/^[a-z][a-z0-9+.-]*:/i.test(v)) return null;
  return `https://${v}`;
}

function contactValue(key, value) {
  if (key === 'tags') {
    return h('ul', { class: 'tag-chips' }, value.map((tag) => h('li', { class: 'tag-chip' }, tag)));
  }
  if (key === 'phone') return h('a', { href: `tel:${value.replace(/[^0-9+#]/g, '')}` }, value);
  if (key === 'email') return h('a', { href: `mailto:${value}` }, value);
  if (key === 'website') {
    const href = websiteHref(value);
    return href ? h('a', { href, rel: 'noopener noreferrer', target: '_blank' }, value) : value;
  }
  return value;
}

// How to reach the customer, shown at the top: only what is set.
function contactBlock(customer) {
  const set = CONTACT_FIELDS.filter((k) => (k === 'tags'
    ? Array.isArray(customer.tags) && customer.tags.length > 0
    : text(customer[k]).trim() !== ''));
  if (set.length === 0) return null;
  return h('dl', { class: 'contact-list', 'aria-label': t('customer.contact') }, set.map((k) => h('div', { class: `contact contact-${k}` },
    h('dt', {}, t(`customer.${k}`)),
    h('dd', {}, contactValue(k, k === 'tags' ? customer.tags.filter((x) => typeof x === 'string') : text(customer[k]))))));
}

export function mount(root, { params, navigate }) {
  let alive = true;
  let loadSeq = 0;
  const body = h('div', { class: 'customer-page', 'aria-busy': 'true' }, loadingBox());
  root.append(h('section', { class: 'view' },
    h('p', { class: 'back' }, h('a', { href: '/customers' }, t('customer.back'))),
    body));

  function followUpItem(f, now) {
    const when = formatDateTime(parseTime(f.followUpTime));
    const kind = kindLabel(f.kind);
    return h('li', {
      class: `customer-followup state-${reminderState(f, now)}${isOverdue(f, now) ? ' overdue' : ''}`,
      'data-focus-item': f.id,
    },
    h('div', { class: 'timeline-head' },
      h('time', { datetime: text(f.followUpTime) }, when),
      kind ? h('span', { class: 'kind' }, kind) : null,
      stateBadge(f, now)),
    h('span', { class: 'agenda-meta' }, [f.dealStatus, f.customerLevel, f.industry].map(text).filter(Boolean).join(' · ')),
    text(f.notes) ? h('p', { class: 'followup-notes' }, text(f.notes)) : null,
    outcomeLine(f),
    // The buttons name the time: every item here has the same customer.
    h('div', { class: 'actions' }, followUpActions(f, load, now, when),
      button(t('history.show'), () => followUpHistoryDialog(f, `${text(f.customerName)} ${when}`),
        { ariaLabel: `${t('history.show')}: ${when}` })));
  }

  async function attach(f, customer) {
    try {
      await api.followUps.update(f.id, { customerId: customer.id });
      notify(t('customer.attached'));
      load();
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    }
  }

  // The old follow-ups that name this customer while another customer has
  // the same name.
  function ambiguousNote(ambiguous, customer) {
    if (ambiguous.length === 0) return null;
    return h('div', { class: 'ambiguous-note', role: 'note' },
      h('p', {}, t('customer.ambiguous', { n: ambiguous.length })),
      h('ul', { class: 'ambiguous-list' }, ambiguous.map((f) => {
        const when = formatDateTime(parseTime(f.followUpTime));
        return h('li', { 'data-focus-item': f.id },
          h('time', { datetime: text(f.followUpTime) }, when),
          h('span', { class: 'agenda-meta' }, [f.dealStatus, kindLabel(f.kind), f.owner].map(text).filter(Boolean).join(' · ')),
          button(t('customer.attach'), () => attach(f, customer),
            { ariaLabel: `${t('customer.attach')}: ${when}`, 'data-focus-key': `attach-${f.id}` }));
      })));
  }

  function timelineGroup(key, items, now) {
    return h('section', { class: `timeline-group timeline-${key}`, 'aria-labelledby': `timeline-${key}-title` },
      h('h3', { id: `timeline-${key}-title` }, t(`customer.timeline.${key}`), ' ', h('span', { class: 'count' }, String(items.length))),
      items.length === 0
        ? h('p', { class: 'muted' }, t(`customer.timeline.${key}Empty`))
        : h('ul', { class: 'customer-followup-list timeline' }, items.map((f) => followUpItem(f, now))));
  }

  function render(customer, { followUps, ambiguous }) {
    const name = text(customer.customerName) || t('customers.noName');
    document.title = `${name} · ${t('app.title')}`;
    const now = new Date();
    const shown = (f) => !isPendingDelete('followUps', f.id);
    const latestFirst = (a, b) => timeOf(b) - timeOf(a);
    const mine = followUps.filter(shown).sort(latestFirst);
    const open = mine.filter((f) => !isDone(f));
    const done = mine.filter(isDone);
    const fields = [...CUSTOMER_FIELDS.filter((k) => k !== 'customerName'), 'createdAt'];
    replaceKeepingFocus(body,
      h('div', { class: 'view-head' },
        h('h1', {}, name),
        h('div', { class: 'toolbar' },
          button(t('customer.edit'), async () => {
            if (await customerDialog(customer)) load();
          }),
          button(t('customer.delete'), async () => {
            if (await deleteCustomer(customer)) navigate('/customers');
          }, { kind: 'danger' }))),
      contactBlock(customer),
      h('dl', { class: 'field-list' }, fields.map((k) => h('div', { class: `field${WIDE_FIELDS.has(k) ? ' field-wide' : ''}` },
        h('dt', {}, t(`customer.${k}`)),
        h('dd', {}, k === 'createdAt' ? formatDateTime(parseTime(customer.createdAt)) : (text(customer[k]) || '—'))))),
      h('section', { class: 'customer-followups', 'aria-labelledby': 'customer-followups-title' },
        h('div', { class: 'view-head' },
          h('h2', { id: 'customer-followups-title' }, t('customer.followUps'), ' ', h('span', { class: 'count' }, String(mine.length))),
          h('div', { class: 'toolbar' },
            button(t('customer.logActivity'), async () => {
              if (await logActivityDialog(customer)) load();
            }, { 'data-focus-key': 'log-activity' }),
            button(t('customer.newFollowUp'), async () => {
              const prefill = { customerName: text(customer.customerName), customerId: customer.id, owner: text(customer.owner) };
              if (await followUpDialog(null, { prefill })) load();
            }, { kind: 'primary', 'data-focus-key': 'new-followup' }))),
        ambiguousNote(ambiguous.filter(shown), customer),
        timelineGroup('open', open, now),
        timelineGroup('done', done, now)),
      historySection(customer));
  }

  // The customer's history, read when the user opens it; a reload of the
  // page (after an edit, say) keeps it open and reads it again.
  let historyOpen = false;
  function historySection(customer) {
    const panel = h('div', { id: 'customer-history-panel', hidden: !historyOpen });
    const toggle = h('button', {
      type: 'button', class: 'btn', id: 'customer-history-toggle', 'aria-expanded': String(historyOpen),
      'aria-controls': 'customer-history-panel', 'data-focus-key': 'history-toggle',
    }, t(historyOpen ? 'history.hide' : 'history.show'));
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
      const [customer, followUps] = await Promise.all([api.customers.get(params.id), api.customers.followUps(params.id)]);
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
