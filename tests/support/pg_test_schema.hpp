#pragma once
// A schema of its own in the tests' shared PostgreSQL cluster, so that tests
// running at the same time never see each other's rows. The cluster is
// started once per test run (tests/support/pg-cluster.sh, a CTest fixture),
// which writes its URL to the file named by CRM_TEST_PG_URL_FILE (or by
// CRM_TEST_SERVERS_ON_PG, which also puts every test server on the database).
//
//   crm::test::PgTestSchema schema;
//   ASSERT_TRUE(schema.Ready()) << schema.Why();
//   auto stores = storage::OpenPostgresStores(schema.Url(), 4);
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace crm::test {

class PgTestSchema {
 public:
  PgTestSchema() {
    const char* file = std::getenv("CRM_TEST_PG_URL_FILE");
    if (file == nullptr || *file == '\0') file = std::getenv("CRM_TEST_SERVERS_ON_PG");
    if (file == nullptr || *file == '\0') {
      why_ = "CRM_TEST_PG_URL_FILE is not set: run this test through CTest, which starts the cluster";
      return;
    }
    std::ifstream in(file);
    if (!std::getline(in, base_) || base_.empty()) {
      why_ = std::string("no cluster URL in ") + file;
      return;
    }
    static std::atomic<int> counter{0};
    name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(std::random_device{}() % 100000);
    if (!Exec("CREATE SCHEMA " + name_)) return;
    // Tables go into the schema; the trigram extension stays in public.
    url_ = base_ + "?options=-csearch_path%3D" + name_ + "%2Cpublic";
  }
  ~PgTestSchema() {
    if (!url_.empty()) Exec("DROP SCHEMA " + name_ + " CASCADE");
  }
  PgTestSchema(const PgTestSchema&) = delete;
  PgTestSchema& operator=(const PgTestSchema&) = delete;

  bool Ready() const { return !url_.empty(); }
  const std::string& Why() const { return why_; }
  // DATABASE_URL for a store in this schema.
  const std::string& Url() const { return url_; }
  const std::string& Name() const { return name_; }
  // The cluster's port, and the URL with another port in its place (a relay's).
  uint16_t Port() const {
    const size_t colon = base_.rfind(':');
    return static_cast<uint16_t>(std::stoi(base_.substr(colon + 1)));
  }
  std::string UrlVia(uint16_t port) const {
    const size_t colon = base_.rfind(':');
    const size_t slash = base_.find('/', colon);
    return base_.substr(0, colon + 1) + std::to_string(port) + url_.substr(slash);
  }

  // Runs fixed SQL in the cluster's database; false (with Why()) on failure.
  bool Exec(const std::string& sql) {
    PGconn* conn = PQconnectdb(base_.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    if (ok) {
      PGresult* r = PQexec(conn, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
      if (!ok) why_ = PQresultErrorMessage(r);
      PQclear(r);
    } else {
      why_ = PQerrorMessage(conn);
    }
    PQfinish(conn);
    return ok;
  }

 private:
  std::string base_;
  std::string name_;
  std::string url_;
  std::string why_;
};

}  // namespace crm::test
