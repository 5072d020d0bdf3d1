// Addresses of the customer pages. Follow-ups name their customer by text
// only, so a name leads to the customer's page when one customer has it,
// to the list filtered by that name when several have, and nowhere when
// none has.

export function customerHref(customer) {
  return `/customers/${encodeURIComponent(customer.id)}`;
}

export function customerNameIndex(customers) {
  const index = new Map();
  for (const c of customers) {
    const name = typeof c.customerName === 'string' ? c.customerName : '';
    if (name === '') continue;
    if (!index.has(name)) index.set(name, []);
    index.get(name).push(c);
  }
  return index;
}

export function hrefForName(index, name) {
  const found = index?.get(name);
  if (!found) return null;
  if (found.length === 1) return customerHref(found[0]);
  return `/customers?${new URLSearchParams({ customerName: name })}`;
}
