#pragma once
#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace crm::http {

// A handler fills the response for a request. It runs on a worker thread and
// may block (file I/O, fsync) without stalling other connections.
using Handler = std::function<void(Request&, Response&)>;

}  // namespace crm::http
