#include "storage/pg/migrations.hpp"

#include <array>
#include <set>
#include <string_view>

#include "storage/pg/record_table.hpp"

namespace crm::storage::pg {
namespace {

// Each field of a record's field table has a column named by its key, and
// a field added later needs a migration that adds it (CheckColumns refuses
// to start without). Every text column compares byte for byte ("C"); sorts name crm_text, the
// order the JSON store's collator gives (Chinese by pinyin, letter case
// ignored, digits inside text by value). Each record keeps its exact JSON
// encoding in `doc`; the other columns are derived from it for searching
// and ordering: a column named by a field's JSON key holds its sortable
// form (text, the instant's byte key, the flag), `search` the case-folded
// texts, and `seq` the order of storing, which breaks ties.
constexpr std::string_view kVersion1 = R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE COLLATION IF NOT EXISTS crm_text (provider = icu, locale = 'zh-u-kn-true-ks-level2', deterministic = false);

CREATE TABLE crm_customers (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  doc text COLLATE "C" NOT NULL,
  search text COLLATE "C" NOT NULL,
  description_bytes bytea NOT NULL,
  "id" text COLLATE "C" NOT NULL,
  "createdAt" bytea NOT NULL,
  "customerName" text COLLATE "C" NOT NULL,
  "intendedProduct" text COLLATE "C" NOT NULL,
  "version" text COLLATE "C" NOT NULL,
  "description" text COLLATE "C" NOT NULL,
  "solution" text COLLATE "C" NOT NULL,
  "type" text COLLATE "C" NOT NULL,
  "module" text COLLATE "C" NOT NULL,
  "statusProgress" text COLLATE "C" NOT NULL,
  "reporter" text COLLATE "C" NOT NULL
);
CREATE INDEX crm_customers_id ON crm_customers ("id");
CREATE INDEX crm_customers_list ON crm_customers ("createdAt" DESC, seq);
CREATE INDEX crm_customers_description ON crm_customers USING hash (description_bytes);
CREATE INDEX crm_customers_search ON crm_customers USING gin (search gin_trgm_ops);
CREATE INDEX crm_customers_by_name ON crm_customers (("customerName" COLLATE crm_text), "createdAt" DESC, seq);

CREATE TABLE crm_followups (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  doc text COLLATE "C" NOT NULL,
  search text COLLATE "C" NOT NULL,
  "id" text COLLATE "C" NOT NULL,
  "createdAt" bytea NOT NULL,
  "customerName" text COLLATE "C" NOT NULL,
  "dealStatus" text COLLATE "C" NOT NULL,
  "customerLevel" text COLLATE "C" NOT NULL,
  "industry" text COLLATE "C" NOT NULL,
  "followUpTime" bytea NOT NULL,
  "notificationSent" boolean NOT NULL
);
CREATE INDEX crm_followups_id ON crm_followups ("id");
CREATE INDEX crm_followups_list ON crm_followups ("followUpTime" DESC, seq);
CREATE INDEX crm_followups_pending ON crm_followups ("followUpTime") WHERE NOT "notificationSent";
CREATE INDEX crm_followups_search ON crm_followups USING gin (search gin_trgm_ops);

-- One row per named critical section (imports take "import"): a row lock
-- serialises them across every server that shares the database.
CREATE TABLE crm_locks (name text PRIMARY KEY);
INSERT INTO crm_locks VALUES ('import');
)sql";

// Index i holds the migration to version i + 1. Append only: a migration
// that has shipped is never edited.
// Follow-ups that get done: the completion time and the outcome note, as
// sort keys ("" when unset; the exact texts stay in doc).
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE crm_followups ADD COLUMN "completedAt" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_followups ADD COLUMN "outcome" bytea NOT NULL DEFAULT ''::bytea;
DROP INDEX crm_followups_pending;
CREATE INDEX crm_followups_pending ON crm_followups ("followUpTime") WHERE NOT "notificationSent" AND "completedAt" = ''::bytea;
)sql";

// Reminders claimed across servers: while a server posts a follow-up's
// card, the follow-up is its own until this time of the database's clock
// (NULL: nobody's). See pg_reminder_claims.hpp.
constexpr std::string_view kVersion3 = R"sql(
ALTER TABLE crm_followups ADD COLUMN notify_lease_until timestamptz;
)sql";

// How many rows each record table holds, so that the unfiltered list's
// total is one row read rather than a count of the whole table (a third of
// a second at a million rows). Every statement that adds or removes records
// changes its table's row in the same transaction (see RecordTable). The
// tables are locked while they are counted: a writer of an older server
// still running then waits for the counts rather than slipping past them.
constexpr std::string_view kVersion4 = R"sql(
CREATE TABLE crm_record_counts (record_table text COLLATE "C" PRIMARY KEY, n bigint NOT NULL);
LOCK TABLE crm_customers, crm_followups IN SHARE MODE;
INSERT INTO crm_record_counts SELECT 'crm_customers', count(*) FROM crm_customers;
INSERT INTO crm_record_counts SELECT 'crm_followups', count(*) FROM crm_followups;
)sql";

// The history of changes (history.hpp): each entry's JSON in `doc`, the
// columns the lists filter on beside it, `seq` the order of writing, which
// is the lists' newest-first order whatever the clocks said.
constexpr std::string_view kVersion5 = R"sql(
CREATE TABLE crm_history (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text COLLATE "C" NOT NULL UNIQUE,
  at timestamptz NOT NULL,
  username text COLLATE "C" NOT NULL,
  action text COLLATE "C" NOT NULL,
  record_type text COLLATE "C" NOT NULL,
  record_id text COLLATE "C" NOT NULL,
  doc text COLLATE "C" NOT NULL
);
CREATE INDEX crm_history_record ON crm_history (record_type, record_id, seq);
)sql";

// Owners: the "owner" columns hold the sort key of the optional owner ("" when
// unset), owner_name the exact name ("" when unset) that the owner filter
// compares; a list of one owner's records is a walk of its index.
constexpr std::string_view kVersion6 = R"sql(
ALTER TABLE crm_customers ADD COLUMN "owner" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN owner_name text COLLATE "C" NOT NULL DEFAULT '';
CREATE INDEX crm_customers_owner ON crm_customers (owner_name, "createdAt" DESC, seq);
ALTER TABLE crm_followups ADD COLUMN "owner" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_followups ADD COLUMN owner_name text COLLATE "C" NOT NULL DEFAULT '';
CREATE INDEX crm_followups_owner ON crm_followups (owner_name, "followUpTime" DESC, seq);
)sql";

// The team's accounts. Names are ASCII (models::ValidUsername), so lower()
// folds them exactly as the file store does.
constexpr std::string_view kVersion7 = R"sql(
CREATE TABLE crm_users (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  username text COLLATE "C" NOT NULL,
  display_name text COLLATE "C" NOT NULL,
  role text COLLATE "C" NOT NULL,
  disabled boolean NOT NULL,
  feishu_user_id text COLLATE "C",
  created_at text COLLATE "C" NOT NULL,
  password_hash text COLLATE "C" NOT NULL
);
CREATE UNIQUE INDEX crm_users_name ON crm_users (lower(username));
)sql";

// Follow-ups tied to their customer by identifier, with a kind and notes:
// the fields' columns hold their sort keys like every optional text's;
// customer_id the exact identifier ("" when unset), which the customerId
// filter and a customer's follow-ups compare.
constexpr std::string_view kVersion8 = R"sql(
ALTER TABLE crm_followups ADD COLUMN "customerId" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_followups ADD COLUMN "kind" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_followups ADD COLUMN "notes" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_followups ADD COLUMN customer_id text COLLATE "C" NOT NULL DEFAULT '';
CREATE INDEX crm_followups_customer ON crm_followups (customer_id, "followUpTime" DESC, seq);
)sql";

// Customers' contact details and tags. The contact texts are optional
// texts: their columns hold sort keys ("" when unset), the exact texts stay
// in doc. The tags: "tags" holds their sort key, tags_items the tags
// themselves, whose GIN index serves the lists' one-tag filter (@>).
constexpr std::string_view kVersion9 = R"sql(
ALTER TABLE crm_customers ADD COLUMN "contactName" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "phone" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "email" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "company" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "address" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "website" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "tags" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "tags_items" text[] COLLATE "C" NOT NULL DEFAULT '{}';
CREATE INDEX crm_customers_tags ON crm_customers USING gin ("tags_items");
)sql";

// Bulk actions: the entries of one action carry its identifier, by which
// its undo reads them back (only such entries have one).
constexpr std::string_view kVersion10 = R"sql(
ALTER TABLE crm_history ADD COLUMN batch text COLLATE "C";
CREATE INDEX crm_history_batch ON crm_history (batch, seq) WHERE batch IS NOT NULL;
)sql";

// The lists' saved views, a record table like the others (with its count
// row), a few rows per user.
constexpr std::string_view kVersion11 = R"sql(
CREATE TABLE crm_views (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  doc text COLLATE "C" NOT NULL,
  search text COLLATE "C" NOT NULL,
  "id" text COLLATE "C" NOT NULL,
  "createdAt" bytea NOT NULL,
  "owner" text COLLATE "C" NOT NULL,
  "list" text COLLATE "C" NOT NULL,
  "name" text COLLATE "C" NOT NULL,
  "shared" boolean NOT NULL,
  "query" text COLLATE "C" NOT NULL
);
CREATE INDEX crm_views_id ON crm_views ("id");
CREATE INDEX crm_views_list ON crm_views ("createdAt" DESC, seq);
INSERT INTO crm_record_counts VALUES ('crm_views', 0);
)sql";

// The pipeline: customers' deal amount and expected close date (optional
// texts: sort keys, "" when unset), the amount again in cents for the sums
// (0 when unset), and one index that serves the board both ways: its
// counts and sums by status read the index alone (the owner filter
// included), and each status's newest customers come from it in list order.
// The stage list is one document in crm_settings, absent until first saved.
constexpr std::string_view kVersion12 = R"sql(
ALTER TABLE crm_customers ADD COLUMN "dealAmount" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN "expectedCloseDate" bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE crm_customers ADD COLUMN deal_cents bigint NOT NULL DEFAULT 0;
CREATE INDEX crm_customers_pipeline ON crm_customers ("statusProgress", "createdAt" DESC, seq)
  INCLUDE (deal_cents, owner_name);
CREATE TABLE crm_settings (name text COLLATE "C" PRIMARY KEY, doc text NOT NULL);
)sql";

constexpr std::array<std::string_view, 12> kMigrations{kVersion1, kVersion2, kVersion3, kVersion4, kVersion5,
                                                       kVersion6, kVersion7, kVersion8, kVersion9, kVersion10,
                                                       kVersion11, kVersion12};

}  // namespace

int KnownSchemaVersion() { return static_cast<int>(kMigrations.size()); }

Status Migrate(Connection& conn) {
  if (auto r = conn.Run("CREATE TABLE IF NOT EXISTS crm_schema_migrations ("
                        "version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
      !r) {
    // Two servers creating it at the same moment: one wins, which is all that is needed.
    if (auto again = conn.Run("SELECT 1 FROM crm_schema_migrations LIMIT 1"); !again) return r.error();
  }
  if (auto r = conn.Run("BEGIN"); !r) return r.error();
  auto migrate = [&]() -> Status {
    if (auto r = conn.Run("LOCK TABLE crm_schema_migrations IN EXCLUSIVE MODE"); !r) return r.error();
    auto current = conn.Run("SELECT coalesce(max(version), 0) FROM crm_schema_migrations");
    if (!current) return current.error();
    const int version = std::stoi(std::string(current->Value(0, 0)));
    if (version > KnownSchemaVersion()) {
      return Error{"the database schema is at version " + std::to_string(version) +
                   ", newer than this server knows (" + std::to_string(KnownSchemaVersion()) +
                   "): use a newer server; the server does not start"};
    }
    for (int v = version + 1; v <= KnownSchemaVersion(); ++v) {
      if (auto r = conn.Run(kMigrations[static_cast<size_t>(v - 1)]); !r) {
        return Error{"schema migration to version " + std::to_string(v) + " failed: " + r.error().message};
      }
      if (auto r = conn.Run("INSERT INTO crm_schema_migrations (version) VALUES (" + std::to_string(v) + ")"); !r) {
        return r.error();
      }
    }
    return {};
  };
  Status done = migrate();
  if (!done) {
    (void)conn.Run("ROLLBACK");
    return done;
  }
  if (auto r = conn.Run("COMMIT"); !r) return r.error();
  return {};
}

namespace {

template <class Record>
Status CheckTable(Connection& conn) {
  const std::string& table = RecordTable<Record>::kTable;
  Param p = Param::Text(table);
  // The table the statements will find: the first of that name on the search path.
  auto rows = conn.Execute("crm_columns_of",
                           "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass($1) "
                           "AND attnum > 0 AND NOT attisdropped",
                           std::span(&p, 1));
  if (!rows) return rows.error();
  std::set<std::string, std::less<>> present;
  for (int i = 0; i < rows->Count(); ++i) present.emplace(rows->Value(i, 0));
  for (const std::string& column : RecordTable<Record>::ColumnNames()) {
    const std::string name = column.front() == '"' ? column.substr(1, column.size() - 2) : column;
    if (!present.contains(name)) {
      return Error{"PostgreSQL table " + table + " has no column \"" + name +
                   "\": this server's schema migrations do not add it; the server does not start"};
    }
  }
  return {};
}

}  // namespace

Status CheckColumns(Connection& conn) {
  if (Status s = CheckTable<models::Customer>(conn); !s) return s;
  if (Status s = CheckTable<models::View>(conn); !s) return s;
  return CheckTable<models::FollowUp>(conn);
}

}  // namespace crm::storage::pg
