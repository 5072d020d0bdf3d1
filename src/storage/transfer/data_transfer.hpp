#pragma once
// Moving the records between the data files (./data/customers.json and
// ./data/followups.json, and the accounts in ./data/users.json) and a
// PostgreSQL database, in both directions,
// keeping identifiers, times, flags and file order: files exported after an
// import are byte-identical to the files imported (when the server wrote them).
#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace crm::storage {

struct TransferCounts {
  size_t customers = 0;
  size_t followUps = 0;
  size_t users = 0;
};

// Copies the files in `dataDir` (a missing file holds no records) into the
// database at `url`, in one transaction. A database that already holds
// records is refused unless `replace`, which deletes them first.
Result<TransferCounts> ImportDataFiles(const std::string& dataDir, const std::string& url, bool replace);

// Writes the database's records into the files in `dataDir`, in the order they
// were stored. Files that already hold records are refused unless `replace`.
Result<TransferCounts> ExportDataFiles(const std::string& url, const std::string& dataDir, bool replace);

}  // namespace crm::storage
