// Who is logged in: the caller's account as GET /api/me gives it, asked once
// per token (a new login asks again). The views read it synchronously to
// decide what an administrator sees beyond a member; the server still
// checks every change, so a stale role can only hide or show a link.

import * as api from './api.js';

let account = null;
let accountToken = '';

// The account, or null before it is known (or when the server would not say).
export function currentAccount() {
  return account && accountToken === api.getToken() ? account : null;
}

export const isAdmin = () => currentAccount()?.role === 'admin';

// Asks the server unless the account of this token is known. A failure
// leaves the account unknown: the views then show what a member sees, and
// a 401 has already sent the user to the login page.
export async function loadAccount({ force = false } = {}) {
  const token = api.getToken();
  if (!force && account && accountToken === token) return account;
  try {
    const reply = await api.me.get();
    if (api.getToken() !== token) return currentAccount();
    account = reply && typeof reply.username === 'string' ? reply : null;
    accountToken = token;
  } catch {
    if (api.getToken() === token) account = null;
  }
  return currentAccount();
}
