#pragma once
// Serving files from disk, with the usual HTTP file semantics:
//  - Content-Type from the extension, else recognised from the first bytes
//    (a Content-Type already set on the response is kept);
//  - Last-Modified; If-Modified-Since / If-None-Match: * give 304,
//    If-Unmodified-Since / If-Match give 412; If-Range;
//  - Range: one range gives 206 with Content-Range, several give a
//    multipart/byteranges 206 streamed from the file, none satisfiable
//    gives 416. Overlapping and adjacent ranges are merged; more than 16
//    ranges, or more bytes than the file holds, get the whole file (200);
//  - a directory gives its index.html or an HTML list of its entries;
//  - a request path ending in "/index.html" is sent to "./" (301);
//  - a missing file 404 "404 page not found", no permission 403
//    "403 Forbidden", anything else 500 "500 Internal Server Error".
// The bytes are sent from the file (Response::file); HEAD gets no body.
#include <string>

#include "http/handler.hpp"

namespace crm::http {

// Serves the file below `root` named by the request path after `prefix`
// (e.g. prefix "/static/": "/static/css/app.css" -> root/css/app.css). The
// name is cleaned first, so no request reaches a file outside `root`.
// A directory asked for without a trailing "/" is sent to "<name>/" (301).
// Requests whose path (decoded or as sent) does not start with `prefix` get 404.
Handler ServeStaticDir(std::string root, std::string prefix);

// Serves the one file `path` for every request, whatever the request path
// names (a single-page front end's index). A request path holding a ".."
// element gets 400 "invalid URL path".
Handler ServeFile(std::string path);

}  // namespace crm::http
