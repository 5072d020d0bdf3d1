// The login page. `notice` says why the user is here: the server's refusal
// ({ error }) or the note after logging out ({ text() }); it is shown above
// the form, in the language of the moment.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';

export function mount(root, { notice, onLoggedIn }) {
  let alive = true;
  const message = h('p', {
    class: notice && !notice.error ? 'form-notice' : 'form-error',
    role: notice && !notice.error ? 'status' : 'alert',
    hidden: !notice,
  }, notice ? (notice.error ? notice.error.message : notice.text()) : '');
  const username = h('input', { id: 'login-username', name: 'username', autocomplete: 'username', required: true, value: 'admin' });
  const password = h('input', { id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary btn-block' }, t('login.submit'));

  const form = h('form', { class: 'login-form', 'aria-labelledby': 'login-title' },
    h('h1', { id: 'login-title' }, t('login.title')),
    h('p', { class: 'muted' }, t('login.subtitle')),
    message,
    h('div', { class: 'form-row' }, h('label', { for: 'login-username' }, t('login.username')), username),
    h('div', { class: 'form-row' }, h('label', { for: 'login-password' }, t('login.password')), password),
    submit);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    submit.disabled = true;
    submit.textContent = t('login.busy');
    message.hidden = true;
    message.className = 'form-error';
    message.setAttribute('role', 'alert');
    try {
      await api.login(username.value, password.value);
      if (alive) onLoggedIn();
    } catch (err) {
      if (!alive) return;
      message.textContent = err.message;
      message.hidden = false;
      password.select();
    } finally {
      if (alive) {
        submit.disabled = false;
        submit.textContent = t('login.submit');
      }
    }
  });

  root.append(h('section', { class: 'login-page' }, form));
  (username.value ? password : username).focus();
  return () => { alive = false; };
}
