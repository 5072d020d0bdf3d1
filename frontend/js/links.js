// Addresses of the customer pages. Follow-ups name their customer by text
// only, so a name links to the customer list with `?name=`: the list looks
// the name up when it opens, and goes on to the customer's page when one
// customer has it, or shows the customers found by searching for the name
// when several or none have it. A link costs no request until it is used.

export function customerHref(customer) {
  return `/customers/${encodeURIComponent(customer.id)}`;
}

export function hrefForName(name) {
  return typeof name === 'string' && name.trim() !== '' ? `/customers?${new URLSearchParams({ name })}` : null;
}

// The customer page a follow-up leads to: by its customer's identifier when
// it carries one, else by its customer's name (null when it names none).
export function hrefForFollowUp(followUp) {
  const id = followUp?.customerId;
  if (typeof id === 'string' && id !== '') return customerHref({ id });
  return hrefForName(followUp?.customerName);
}
