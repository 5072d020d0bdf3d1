// Saved views of a list: its search, filters, sort, columns and page size
// kept on the server under a name, the user's own or shared with the team.
// A menu in the list's header applies one, saves the current list as a new
// one and, on the view last applied, updates, renames, shares or deletes it
// (its owner or an administrator only: others' shared views are read-only).
// The button names the view last applied.
//
// The list gives capture() (its state as a view's query, in the server's
// terms: the list parameters' names and values) and apply(query) (sets its
// state from one and loads).

import * as api from './api.js';
import { h } from './dom.js';
import { t } from './i18n.js';
import { isAdmin } from './session.js';
import { button, confirmDialog, formDialog, menuButton, notify } from './ui.js';

const sameUser = (a, b) => typeof a === 'string' && typeof b === 'string' && a.toLowerCase() === b.toLowerCase();

export function savedViewsMenu({ list, capture, apply }) {
  let views = [];
  let active = null;
  const label = h('span', { class: 'views-label' }, t('views.label'));
  const items = h('div', { class: 'saved-views' });
  const menu = menuButton(label, [items], { float: true, ariaLabel: t('views.label') });
  menu.classList.add('views-menu');

  const mine = (v) => sameUser(v.owner, api.currentUsername());
  const editable = (v) => mine(v) || isAdmin();
  const current = () => views.find((v) => v.id === active) ?? null;

  function render() {
    const chosen = current();
    label.textContent = chosen ? t('views.active', { name: chosen.name }) : t('views.label');
    menu.toggle.setAttribute('aria-label', label.textContent);
    const choices = views.map((v) => button(
      [v.name, v.shared ? h('span', { class: 'view-mark' }, t('views.shared')) : null,
        mine(v) ? null : h('span', { class: 'view-mark' }, t('views.by', { owner: v.owner }))],
      () => choose(v),
      { class: 'btn view-choice', 'aria-pressed': String(v.id === active), 'data-view': v.id }));
    const actions = [button(t('views.saveAs'), saveAs)];
    if (chosen && editable(chosen)) {
      const name = chosen.name;
      actions.push(
        button(t('views.saveChanges', { name }), () => change(chosen, { query: capture() })),
        button(t('views.rename', { name }), () => rename(chosen)),
        button(t(chosen.shared ? 'views.unshare' : 'views.share', { name }), () => change(chosen, { shared: !chosen.shared })),
        button(t('views.delete', { name }), () => remove(chosen), { kind: 'danger' }));
    }
    items.replaceChildren(
      choices.length === 0 ? h('p', { class: 'menu-note' }, t('views.none')) : h('div', { class: 'view-choices' }, choices),
      h('hr', { class: 'menu-rule' }),
      ...actions);
  }

  async function refresh() {
    try {
      views = await api.views.list(list);
    } catch {
      // The menu keeps what it had; the list works without it.
    }
    if (active !== null && !current()) active = null;
    render();
  }

  function choose(v) {
    active = v.id;
    render();
    apply(v.query ?? {});
    notify(t('views.applied', { name: v.name }));
  }

  // Errors are shown as notes: the server's text, or its label for the code.
  const failed = (err) => {
    if (err?.status !== 401) notify(err.message, 'error');
  };

  async function saveAs() {
    let made = null;
    const saved = await formDialog({
      title: t('views.saveTitle'),
      fields: [
        { name: 'name', label: t('views.name'), required: true },
        {
          name: 'shared',
          label: t('views.visibility'),
          options: [{ value: 'no', label: t('views.private') }, { value: 'yes', label: t('views.team') }],
          value: 'no',
        },
      ],
      onSubmit: async (values) => {
        made = await api.views.create({ list, name: values.name, shared: values.shared === 'yes', query: capture() });
      },
    });
    if (!saved || !made) return;
    active = made.id;
    notify(t('views.saved', { name: made.name }));
    await refresh();
  }

  async function rename(v) {
    const saved = await formDialog({
      title: t('views.renameTitle'),
      fields: [{ name: 'name', label: t('views.name'), required: true, value: v.name }],
      onSubmit: async (values) => {
        await api.views.update(v.id, { name: values.name });
      },
    });
    if (saved) await refresh();
  }

  async function change(v, fields) {
    try {
      const changed = await api.views.update(v.id, fields);
      notify(t('views.saved', { name: changed?.name ?? v.name }));
    } catch (err) {
      failed(err);
    }
    await refresh();
  }

  async function remove(v) {
    if (!(await confirmDialog(t('views.confirmDelete', { name: v.name }), t('common.delete')))) return;
    try {
      await api.views.remove(v.id);
      notify(t('views.deleted', { name: v.name }));
      active = null;
    } catch (err) {
      failed(err);
    }
    await refresh();
  }

  render();
  refresh();
  return { element: menu, refresh };
}
