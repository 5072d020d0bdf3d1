// "My account": who the user is logged in as, and changing the password.
// The server checks the current password and the new one's length; the
// form checks the length and the repeat first, so the usual slips are named
// before anything is sent.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { loadAccount } from '../session.js';
import { button, formDialog, notify, openDialog } from '../ui.js';

// The server's rule: at least this many characters (not bytes).
export const MIN_PASSWORD = 10;
export const passwordLength = (text) => [...text].length;

// The administrator named by the settings is no stored account: the server
// shows it with the zero creation time, and its password lives in the settings.
export const isSettingsAdmin = (account) => typeof account?.createdAt === 'string' && account.createdAt.startsWith('0001-');

export const roleLabel = (role) => (role === 'admin' ? t('team.roleAdmin') : role === 'member' ? t('team.roleMember') : String(role ?? ''));

export function changePasswordDialog() {
  return formDialog({
    title: t('account.changePassword'),
    submitLabel: t('account.changePassword'),
    fields: [
      { name: 'currentPassword', label: t('account.currentPassword'), type: 'password', required: true },
      { name: 'newPassword', label: t('account.newPassword'), type: 'password', required: true, hint: t('account.passwordRule', { n: MIN_PASSWORD }) },
      { name: 'repeatPassword', label: t('account.repeatPassword'), type: 'password', required: true },
    ],
    validate: (v) => {
      const errors = {};
      if (v.newPassword !== '' && passwordLength(v.newPassword) < MIN_PASSWORD) errors.newPassword = t('server.passwordTooShort');
      if (v.repeatPassword !== '' && v.repeatPassword !== v.newPassword) errors.repeatPassword = t('account.repeatMismatch');
      return errors;
    },
    onSubmit: async (v) => {
      await api.me.changePassword(v.currentPassword, v.newPassword);
      notify(t('account.passwordChanged'));
    },
  });
}

// The dialog itself. The account is asked for again, so a role changed by
// an administrator since the login shows.
export async function accountDialog() {
  const titleId = 'account-dialog-title';
  const content = h('div', { class: 'account-body', 'aria-busy': 'true' }, h('p', { class: 'loading', role: 'status' }, t('common.loading')));
  const close = h('button', { type: 'button', class: 'btn' }, t('common.close'));
  const dialog = h('dialog', { class: 'dialog', id: 'account-dialog', 'aria-labelledby': titleId },
    h('h2', { id: titleId }, t('account.title')),
    content,
    h('div', { class: 'dialog-actions' }, close));
  close.addEventListener('click', () => dialog.close());
  openDialog(dialog);
  close.focus();
  const account = await loadAccount({ force: true });
  content.removeAttribute('aria-busy');
  if (!dialog.open) return;
  if (!account) {
    content.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, t('account.unknown')));
    return;
  }
  const row = (label, value) => h('div', { class: 'field' }, h('dt', {}, label), h('dd', {}, value || '—'));
  content.replaceChildren(
    h('dl', { class: 'field-list' },
      row(t('team.username'), account.username),
      row(t('team.displayName'), account.displayName),
      row(t('team.role'), roleLabel(account.role))),
    isSettingsAdmin(account)
      ? h('p', { class: 'muted' }, t('server.noStoredAccount'))
      : button(t('account.changePassword'), () => changePasswordDialog(), { id: 'change-password' }));
}
