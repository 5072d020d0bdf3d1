// The raw HTTP client of the integration fixture, compiled into the unit
// tests too so both speak to servers the same way.
#include "http/support/exchange_log.cpp"  // NOLINT(bugprone-suspicious-include)
#include "http/support/http_client.cpp"  // NOLINT(bugprone-suspicious-include)
