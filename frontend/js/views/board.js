// The pipeline board: one column per stage with its count and the sum of
// its deal amounts, then the customers whose status is no stage. A card
// moves to another column by dragging it there, or from its "Move to" menu
// (keyboard and touch); either way a change of the customer's status, so
// its history records the move.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { button, errorBox, loadingBox, menuButton, notify } from '../ui.js';

// Cards each column shows; the customer list, filtered by the status, shows the rest.
const CARDS = 20;

const text = (value) => (typeof value === 'string' ? value : '');

// A decimal text as the server sends it ("1200.50"), grouped for reading
// without ever becoming a floating-point number.
function amountText(sum) {
  const [whole, part] = text(sum).split('.');
  const sign = whole.startsWith('-') ? '-' : '';
  const digits = sign ? whole.slice(1) : whole;
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return part === undefined ? sign + grouped : `${sign}${grouped}.${part}`;
}

export function mount(main, { navigate }) {
  let mineOnly = new URLSearchParams(location.search).get('owner') === 'me';
  let alive = true;
  let board = null; // the last reply
  const body = h('div', { class: 'board-body' }, loadingBox());
  const live = h('p', { class: 'visually-hidden', role: 'status', 'aria-live': 'polite' });
  const mine = h('input', { type: 'checkbox', id: 'board-mine', checked: mineOnly });
  mine.addEventListener('change', () => {
    mineOnly = mine.checked;
    navigate(mineOnly ? '/board?owner=me' : '/board', { replace: true, focusMain: false });
  });
  main.append(h('section', { class: 'board-view' },
    h('div', { class: 'view-head' },
      h('h1', {}, t('board.title')),
      h('label', { class: 'check' }, mine, ' ', t('board.mine'))),
    live,
    body));

  // The columns a card can be moved to: the stages (not "other", which is
  // no status of its own).
  const stageNames = () => (board?.columns || []).map((c) => c.name);

  async function load(focusId) {
    let reply;
    try {
      reply = await api.pipeline.board({ cards: CARDS, ...(mineOnly ? { owner: 'me' } : {}) });
    } catch (err) {
      if (!alive || err.status === 401) return;
      body.replaceChildren(errorBox(err.message, () => load()));
      return;
    }
    if (!alive) return;
    board = reply;
    body.replaceChildren(render());
    if (focusId) body.querySelector(`[data-id="${CSS.escape(focusId)}"] .menu-toggle`)?.focus();
  }

  async function move(customer, to) {
    if (customer.statusProgress === to) return;
    try {
      await api.customers.update(customer.id, { statusProgress: to });
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
      return;
    }
    live.textContent = t('board.moved', { name: text(customer.customerName), stage: to });
    await load(customer.id);
  }

  function card(customer) {
    const others = stageNames().filter((name) => name !== customer.statusProgress);
    const moveMenu = menuButton(t('board.moveTo'), others.map((name) => button(name, () => move(customer, name))), {
      ariaLabel: t('board.moveCard', { name: text(customer.customerName) }), menu: true,
    });
    const item = h('li', { class: 'board-card', draggable: 'true', 'data-id': customer.id },
      h('a', { href: `/customers/${encodeURIComponent(customer.id)}`, class: 'board-card-name' },
        text(customer.customerName) || t('board.unnamed')),
      customer.dealAmount ? h('span', { class: 'board-card-amount' }, amountText(customer.dealAmount)) : null,
      customer.expectedCloseDate
        ? h('span', { class: 'board-card-date' }, t('board.closes', { date: customer.expectedCloseDate })) : null,
      others.length > 0 ? moveMenu : null);
    item.addEventListener('dragstart', (e) => {
      e.dataTransfer.setData('text/x-crm-customer', customer.id);
      e.dataTransfer.effectAllowed = 'move';
      item.classList.add('board-card-dragging');
    });
    item.addEventListener('dragend', () => item.classList.remove('board-card-dragging'));
    return item;
  }

  function column(col, index, { other = false } = {}) {
    const cards = col.cards || [];
    const name = other ? t('board.other') : col.name;
    const headingId = `board-col-${index}`;
    const list = h('ul', { class: 'board-cards', 'aria-labelledby': headingId }, cards.map(card));
    const section = h('section', {
      class: `board-column${col.won ? ' board-won' : ''}${col.lost ? ' board-lost' : ''}${other ? ' board-other' : ''}`,
      'data-stage': other ? '' : col.name,
    },
    h('header', { class: 'board-column-head' },
      h('h2', { id: headingId }, name,
        col.won ? h('span', { class: 'board-mark' }, t('board.won')) : null,
        col.lost ? h('span', { class: 'board-mark' }, t('board.lost')) : null),
      h('p', { class: 'board-figures' },
        h('span', { class: 'board-count' }, t('board.count', { n: col.count })), ' · ',
        h('span', { class: 'board-sum' }, amountText(col.sum)))),
    list,
    col.count > cards.length && !other
      ? h('a', { class: 'board-more', href: `/customers?statusProgress=${encodeURIComponent(col.name)}` },
        t('board.more', { n: col.count - cards.length }))
      : null);
    if (!other) {
      section.addEventListener('dragover', (e) => {
        if (![...e.dataTransfer.types].includes('text/x-crm-customer')) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'move';
        section.classList.add('board-drop');
      });
      section.addEventListener('dragleave', (e) => {
        if (!section.contains(e.relatedTarget)) section.classList.remove('board-drop');
      });
      section.addEventListener('drop', (e) => {
        section.classList.remove('board-drop');
        const id = e.dataTransfer.getData('text/x-crm-customer');
        const customer = allCards().find((c) => c.id === id);
        if (!customer) return;
        e.preventDefault();
        move(customer, col.name);
      });
    }
    return section;
  }

  const allCards = () => [...(board?.columns || []), board?.other || {}].flatMap((c) => c.cards || []);

  function render() {
    const columns = board.columns.map((c, i) => column(c, i));
    const parts = [];
    if (!board.configured) parts.push(h('p', { class: 'board-note' }, t('board.defaultStages')));
    parts.push(h('p', { class: 'board-total' }, t('board.total', { n: board.total.count, sum: amountText(board.total.sum) })));
    parts.push(h('div', { class: 'board-columns' }, ...columns,
      board.other.count > 0 || columns.length === 0 ? column(board.other, columns.length, { other: true }) : null));
    return h('div', {}, ...parts);
  }

  load();
  return () => {
    alive = false;
  };
}
