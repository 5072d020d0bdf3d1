#pragma once
// The field tables as one JSON document, for what is written from them
// outside the server: the front end's field lists and labels
// (frontend/js/fields.js) and the import templates (scripts/make-field-files.py).
#include <string>

namespace crm::models {

// {"customer":[...],"followup":[...]}: each record's fields in table order,
// each as {"key","zh","en","form","column","imported"}; form is one of none,
// line, choice, text, time, owner, tel, email, url, tags; column is null for a field no export writes.
std::string FieldListJson();

}  // namespace crm::models
