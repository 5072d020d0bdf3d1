#pragma once
// Records each request the suites make through HttpClient::Request and the
// reply it got, for the check of every reply against the API's description
// (tests/openapi/check-replies.mjs). Off unless CRM_TEST_EXCHANGES names a
// folder; each test process appends its exchanges, one JSON object a line,
// to a file of its own there.
//
// Raw bytes (HttpClient::SendRaw) are not recorded: they are how the suites
// speak outside the protocol on purpose.
#include <string_view>

#include "http/support/http_client.hpp"

namespace crm::test {

void RecordExchange(std::string_view method, std::string_view target, const HeaderList& requestHeaders,
                    const HttpResponse& response);

}  // namespace crm::test
