// Logging in again over an open form: when the session runs out while the
// user is editing, the form stays as it is under this dialog, and after the
// password the user is back in it with everything typed.

import * as api from './api.js';
import { h } from './dom.js';
import { t } from './i18n.js';

let open = null;

// reason: the ApiError of the refused request. Resolves to true once logged
// in again, false when the user gave up.
export function reloginDialog(reason) {
  if (open) return open;
  open = new Promise((resolve) => {
    const message = h('p', { class: 'form-error', role: 'alert' }, reason.message);
    const username = h('input', { id: 'relogin-username', name: 'username', autocomplete: 'username', value: 'admin' });
    const password = h('input', { id: 'relogin-password', name: 'password', type: 'password', autocomplete: 'current-password' });
    const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, t('login.submit'));
    const cancel = h('button', { type: 'button', class: 'btn' }, t('common.cancel'));
    const form = h('form', { class: 'dialog-form', novalidate: true },
      h('h2', { id: 'relogin-title' }, t('session.title')),
      message,
      h('p', { class: 'muted' }, t('session.formKept')),
      h('div', { class: 'form-row' }, h('label', { for: 'relogin-username' }, t('login.username')), username),
      h('div', { class: 'form-row' }, h('label', { for: 'relogin-password' }, t('login.password')), password),
      h('div', { class: 'dialog-actions' }, cancel, submit));
    const dialog = h('dialog', { class: 'dialog dialog-relogin', 'aria-labelledby': 'relogin-title' }, form);
    let loggedIn = false;
    cancel.addEventListener('click', () => dialog.close());
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      submit.disabled = true;
      try {
        await api.login(username.value, password.value);
        loggedIn = true;
        dialog.close();
      } catch (err) {
        message.textContent = err.message;
        password.select();
      } finally {
        submit.disabled = false;
      }
    });
    const opener = document.activeElement;
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (opener && opener.isConnected) opener.focus();
      open = null;
      resolve(loggedIn);
    });
    document.body.append(dialog);
    dialog.showModal();
    password.focus();
  });
  return open;
}
