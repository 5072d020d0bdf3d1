// The follow-up form's customer: a text box that searches the customers as
// the user types and lists them to pick from (a combobox). A pick links the
// follow-up to that customer by its id, so two customers of one name stay
// apart; a name no customer has is offered as a new customer, created and
// linked when picked. What was picked is kept until the text changes.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';

const SHOWN = 8;
let pickerCount = 0;

const text = (value) => (typeof value === 'string' ? value : '');

// What tells customers of one name apart in the list: their company,
// contact and owner, else when they were created.
export function customerDetail(c) {
  const known = [c.company, c.contactName, c.phone, c.owner].map(text).filter(Boolean);
  if (known.length > 0) return known.join(' · ');
  const created = parseTime(c.createdAt);
  return created ? t('followups.pickerCreated', { time: formatDateTime(created) }) : '';
}

// initial: { id, name } of a customer already linked, or null.
export function customerPicker(initial = null) {
  let picked = initial && initial.id ? { id: initial.id, name: initial.name } : null;
  let options = [];
  let active = -1;
  let asked = 0;
  const listId = `customer-picker-${++pickerCount}`;
  let input = null;
  const list = h('ul', { class: 'picker-list', role: 'listbox', id: listId, hidden: true });
  const status = h('p', { class: 'picker-status', 'aria-live': 'polite' });

  const showStatus = () => {
    status.textContent = picked && input && picked.name === input.value.trim()
      ? t('followups.pickerLinked', { name: picked.name }) : '';
    status.hidden = status.textContent === '';
  };
  const setOpen = (open) => {
    list.hidden = !open;
    input.setAttribute('aria-expanded', String(open));
    if (!open) {
      active = -1;
      input.removeAttribute('aria-activedescendant');
    }
  };
  const markActive = (i) => {
    active = i;
    for (const [n, el] of [...list.children].entries()) el.setAttribute('aria-selected', String(n === i));
    if (i < 0) input.removeAttribute('aria-activedescendant');
    else {
      input.setAttribute('aria-activedescendant', list.children[i].id);
      list.children[i].scrollIntoView({ block: 'nearest' });
    }
  };

  async function choose(option) {
    setOpen(false);
    if (option.create) {
      status.textContent = t('common.saving');
      status.hidden = false;
      try {
        const stored = await api.customers.create({ customerName: option.name, owner: api.currentUsername() });
        picked = { id: stored.id, name: text(stored.customerName) || option.name };
      } catch (err) {
        status.textContent = err.message;
        return;
      }
    } else {
      picked = { id: option.customer.id, name: text(option.customer.customerName) };
    }
    input.value = picked.name;
    // The form hears of the change like of any typing.
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.focus();
  }

  function fill(typed, customers) {
    const exact = customers.some((c) => text(c.customerName) === typed);
    options = customers.map((c) => ({ customer: c }));
    if (!exact && typed !== '') options.push({ create: true, name: typed });
    list.replaceChildren(...options.map((o, i) => {
      const li = o.create
        ? h('li', { class: 'picker-option picker-create', role: 'option', id: `${listId}-${i}` }, t('followups.pickerCreate', { name: o.name }))
        : h('li', { class: 'picker-option', role: 'option', id: `${listId}-${i}` },
          h('span', { class: 'picker-name' }, text(o.customer.customerName)),
          customerDetail(o.customer) ? h('span', { class: 'picker-detail' }, customerDetail(o.customer)) : null);
      // mousedown would take the focus from the text box before the click.
      li.addEventListener('mousedown', (e) => e.preventDefault());
      li.addEventListener('click', () => choose(o));
      return li;
    }));
    setOpen(options.length > 0 && document.activeElement === input);
    markActive(-1);
  }

  async function search() {
    const mine = ++asked;
    const typed = input.value.trim();
    if (typed === '') {
      fill('', []);
      return;
    }
    try {
      const { items } = await api.customers.page(1, SHOWN, { q: typed, sort: 'customerName', order: 'asc' });
      if (mine === asked) fill(typed, items);
    } catch {
      // The list is a help; the name is still checked when the form is saved.
    }
  }
  const searchSoon = debounce(search, 250);

  function control(common, value) {
    input = h('input', {
      ...common,
      type: 'text',
      autocomplete: 'off',
      role: 'combobox',
      'aria-autocomplete': 'list',
      'aria-expanded': 'false',
      'aria-controls': listId,
      value,
    });
    input.addEventListener('input', (e) => {
      // The picker's own change after a pick is no new typing.
      if (!e.isTrusted) {
        showStatus();
        return;
      }
      showStatus();
      searchSoon();
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (list.hidden) {
          if (options.length > 0) setOpen(true);
          else search();
          return;
        }
        const n = options.length;
        markActive(e.key === 'ArrowDown' ? (active + 1) % n : (active - 1 + n) % n);
      } else if (e.key === 'Enter' && !list.hidden && active >= 0) {
        e.preventDefault();
        choose(options[active]);
      } else if (e.key === 'Escape' && !list.hidden) {
        // Only the list closes, not the form around it.
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
      }
    });
    input.addEventListener('blur', () => setOpen(false));
    showStatus();
    return [input, h('div', { class: 'picker' }, list), status];
  }

  return {
    control,
    // The customer picked for the text as it stands, or null.
    picked: () => (picked && input && picked.name === input.value.trim() ? picked : null),
    // Remembers a customer found or created when the form was saved.
    setPicked: (customer) => {
      picked = { id: customer.id, name: text(customer.customerName) };
      showStatus();
    },
  };
}
