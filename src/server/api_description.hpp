#pragma once
// The API's description: an OpenAPI 3.1 document of every described route
// (Route::described), its parameters, bodies, replies and error texts.
//
// Its text is src/server/openapi.json, compiled into the server. The record
// schemas it names with "x-field-table" are written here from the field
// tables, which stay the one list of a record's fields.
#include <string>

#include "http/handler.hpp"

namespace crm::server {

// The document as served: compact JSON, the same bytes on every call.
const std::string& ApiDescriptionJson();

// The document written with `indent` per level (compact when empty), for
// people and for the tests' lint. Throws std::logic_error when openapi.json
// does not read or names a field table that does not exist.
std::string WriteApiDescription(std::string indent);

// GET /api/openapi.json: the document as an ordinary JSON reply.
http::Handler ServeApiDescription();

}  // namespace crm::server
