// The team: every account, and for administrators making, changing,
// disabling and enabling accounts and resetting a password. A member who
// comes here by address is told the page is the administrators', rather
// than shown controls the server would refuse.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { isAdmin, loadAccount } from '../session.js';
import { button, confirmDialog, dataTable, errorBox, formDialog, loadingBox, notify } from '../ui.js';
import { MIN_PASSWORD, isSettingsAdmin, passwordLength, roleLabel } from './account.js';

const text = (value) => (typeof value === 'string' ? value : '');
const ROLES = ['member', 'admin'];
const roleOptions = () => ROLES.map((value) => ({ value, label: roleLabel(value) }));

function adminsOnly() {
  return h('div', { class: 'form-error admins-only', role: 'alert' },
    h('p', {}, t('team.adminsOnly')),
    h('a', { href: '/' }, t('team.backHome')));
}

// A new password, typed twice; the same rule as the server's.
function passwordErrors(v, name = 'password', repeat = 'repeatPassword') {
  const errors = {};
  if (v[name] !== '' && passwordLength(v[name]) < MIN_PASSWORD) errors[name] = t('server.passwordTooShort');
  if (v[repeat] !== '' && v[repeat] !== v[name]) errors[repeat] = t('account.repeatMismatch');
  return errors;
}

function passwordFields(label) {
  return [
    { name: 'password', label, type: 'password', required: true, hint: t('account.passwordRule', { n: MIN_PASSWORD }) },
    { name: 'repeatPassword', label: t('account.repeatPassword'), type: 'password', required: true },
  ];
}

function createDialog() {
  return formDialog({
    title: t('team.newTitle'),
    fields: [
      { name: 'username', label: t('team.username'), required: true, hint: t('team.usernameRule') },
      { name: 'displayName', label: t('team.displayName') },
      { name: 'role', label: t('team.role'), options: roleOptions(), value: 'member' },
      { name: 'feishuUserId', label: t('team.feishuUserId'), hint: t('team.feishuHint') },
      ...passwordFields(t('team.password')),
    ],
    validate: (v) => passwordErrors(v),
    onSubmit: async (v) => {
      const created = await api.users.create({
        username: v.username.trim(),
        password: v.password,
        displayName: v.displayName.trim(),
        role: v.role,
        feishuUserId: v.feishuUserId.trim(),
        disabled: false,
      });
      notify(t('team.created', { name: text(created?.username) || v.username.trim() }));
    },
  });
}

// Only what was changed is sent, so an edit never undoes someone else's
// change to another field of the same account.
function editDialog(user) {
  return formDialog({
    title: t('team.editTitle', { name: user.username }),
    fields: [
      { name: 'displayName', label: t('team.displayName'), value: text(user.displayName) },
      { name: 'role', label: t('team.role'), options: roleOptions(), value: user.role },
      { name: 'feishuUserId', label: t('team.feishuUserId'), value: text(user.feishuUserId), hint: t('team.feishuHint') },
    ],
    onSubmit: async (v, changed) => {
      if (changed.size === 0) return;
      const fields = {};
      for (const name of changed) fields[name] = name === 'role' ? v[name] : v[name].trim();
      await api.users.update(user.username, fields);
      notify(t('team.updated', { name: user.username }));
    },
  });
}

function resetPasswordDialog(user) {
  return formDialog({
    title: t('team.resetTitle', { name: user.username }),
    submitLabel: t('team.resetPassword'),
    fields: passwordFields(t('account.newPassword')),
    validate: (v) => passwordErrors(v),
    onSubmit: async (v) => {
      await api.users.update(user.username, { password: v.password });
      notify(t('team.passwordReset', { name: user.username }));
    },
  });
}

async function setDisabled(user, disabled) {
  if (disabled && !(await confirmDialog(t('team.confirmDisable', { name: user.username }), t('team.disable')))) return false;
  try {
    await api.users.update(user.username, { disabled });
    notify(t(disabled ? 'team.disabledDone' : 'team.enabledDone', { name: user.username }));
    return true;
  } catch (err) {
    if (err.status !== 401) notify(err.message, 'error');
    return false;
  }
}

export function mount(root) {
  let alive = true;
  let loadSeq = 0;
  const body = h('div', { class: 'team', 'aria-busy': 'true' }, loadingBox());
  const head = h('div', { class: 'view-head' }, h('h1', {}, t('team.title')));
  root.append(h('section', { class: 'view' }, head, body));

  function render(users) {
    const columns = [
      { key: 'username', label: t('team.username'), text: (u) => text(u.username) },
      { key: 'displayName', label: t('team.displayName'), text: (u) => text(u.displayName) },
      { key: 'role', label: t('team.role'), text: (u) => roleLabel(u.role) },
      { key: 'disabled', label: t('team.status'), cell: (u) => h('span', { class: `badge ${u.disabled ? 'badge-done' : 'badge-announced'}` }, t(u.disabled ? 'team.statusDisabled' : 'team.statusEnabled')) },
      { key: 'feishuUserId', label: t('team.feishuUserId'), text: (u) => text(u.feishuUserId) },
    ];
    const actions = (u) => {
      // The settings' administrator cannot be changed here; the server would refuse.
      if (isSettingsAdmin(u)) return h('span', { class: 'muted' }, t('team.settingsAdmin'));
      return [
        button(t('common.edit'), async () => { if (await editDialog(u)) load(); }, { ariaLabel: `${t('common.edit')}: ${u.username}` }),
        button(t('team.resetPassword'), () => resetPasswordDialog(u), { ariaLabel: `${t('team.resetPassword')}: ${u.username}` }),
        u.disabled
          ? button(t('team.enable'), async () => { if (await setDisabled(u, false)) load(); }, { ariaLabel: `${t('team.enable')}: ${u.username}` })
          : button(t('team.disable'), async () => { if (await setDisabled(u, true)) load(); }, { kind: 'danger', ariaLabel: `${t('team.disable')}: ${u.username}` }),
      ];
    };
    body.replaceChildren(dataTable({ columns, rows: users, actions }));
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    try {
      const users = await api.users.list();
      if (!alive || seq !== loadSeq) return;
      render(users);
    } catch (err) {
      if (alive && seq === loadSeq) body.replaceChildren(err.status === 403 ? adminsOnly() : errorBox(err.message, load));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  // The role is asked again: it may have changed since the login.
  loadAccount({ force: true }).then(() => {
    if (!alive) return;
    if (!isAdmin()) {
      body.removeAttribute('aria-busy');
      body.replaceChildren(adminsOnly());
      return;
    }
    head.append(h('div', { class: 'toolbar' },
      h('a', { class: 'btn', href: '/team/history' }, t('history.allTitle')),
      button(t('team.new'), async () => { if (await createDialog()) load(); }, { kind: 'primary' })));
    load();
  });
  return () => { alive = false; };
}
