#include "handlers/page_body.hpp"

#include <algorithm>
#include <string>

#include "handlers/customer_handler.hpp"
#include "handlers/json_reply.hpp"
#include "http/wire.hpp"

#include "handler_fixture.hpp"
#include "storage/files/file_stores.hpp"
#include "support/memory_users.hpp"

namespace crm::handlers {
namespace {

using testing::MakeRequest;

// Every byte a produced body gives, piece by piece as the server asks.
std::string Drain(http::BodyProducer& producer) {
  std::string body;
  std::string piece;
  bool more = true;
  while (more) {
    more = producer.Next(piece);
    body += piece;
    // A piece ends with the record that takes it past its size: every one
    // but the last is about that size, none holds much of the page.
    EXPECT_LT(piece.size(), kPagePieceBytes + 2048);
    if (more) {
      EXPECT_GE(piece.size(), kPagePieceBytes);
    }
  }
  return body;
}

// A data file whose records carry what compacting must leave alone: spaces,
// escapes, quotes and backslashes inside strings, and non-ASCII text.
std::string DataFile(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += i == 0 ? "\n" : ",\n";
    text += "  {\n    \"id\": \"id" + n + "\",\n    \"createdAt\": \"2024-01-15T10:30:" + std::to_string(10 + i % 50) +
            "+08:00\",\n    \"customerName\": \"客户 " + n + " \\\"q\\\" \\\\ \",\n" +
            "    \"description\": \"line one\\nline   two, " + std::string(static_cast<size_t>(i % 300), 'x') +
            "\",\n    \"type\": \"a , b\"\n  }";
  }
  return text + "\n]";
}

// The head the server would send, with a fixed date so that two can be compared.
std::string HeadOf(http::Response res) {
  res.headers.Set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
  return http::PlanResponse(res, {true, false, false}).head;
}

TEST(PageBody, ProducedPagesAreTheBytesAndHeadOfTheWholeReply) {
  testing::TempDir dir;
  const std::string path = dir / "data/customers.json";
  testing::WriteFile(path, DataFile(1300));
  auto store = storage::NewCustomerStorage(path);
  auto followUps = storage::NewFollowUpStorage(dir / "data/followups.json");
  auto users = std::make_shared<testing::MemoryUsers>();
  CustomerHandler handler{store, std::make_shared<const OwnerCheck>(users, "admin"), followUps,
                          storage::NewCustomerCascade(store, followUps)};

  struct Case {
    int64_t page;
    int64_t pageSize;
    size_t records;  // on the page
  } cases[] = {
      {1, static_cast<int64_t>(kProducedPageRecords) - 1, kProducedPageRecords - 1},
      {1, static_cast<int64_t>(kProducedPageRecords), kProducedPageRecords},
      {1, static_cast<int64_t>(kProducedPageRecords) + 1, kProducedPageRecords + 1},
      {2, 600, 600},     // not the first page
      {3, 600, 100},     // the short last page
      {1, 1300, 1300},   // the whole list
      {1, 100000, 1300}, // a page size far past the list
      {9, 600, 0},       // past the end
  };
  for (const auto& c : cases) {
    const std::string query = "page=" + std::to_string(c.page) + "&pageSize=" + std::to_string(c.pageSize);
    SCOPED_TRACE(query);
    auto res = testing::Route([&](http::Request& req, http::Response& r) { handler.GetCustomers(req, r); },
                              MakeRequest("GET", "/api/customers?" + query));
    ASSERT_EQ(res.status, 200);

    ListQuery list;
    list.page = {c.page, c.pageSize};
    auto page = store->ListCustomers(list);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->records.size(), c.records);
    http::Response whole;
    WriteWholePage(whole, "customers", *page, list.page);

    EXPECT_EQ(res.producer != nullptr, c.records >= kProducedPageRecords);
    EXPECT_EQ(HeadOf(res), HeadOf(whole));
    if (res.producer) {
      EXPECT_TRUE(res.body.empty());
      const std::string body = Drain(*res.producer);
      EXPECT_EQ(body.size(), whole.body.size());
      const auto differ = std::mismatch(body.begin(), body.end(), whole.body.begin(), whole.body.end());
      EXPECT_TRUE(body == whole.body) << "first difference at byte " << differ.first - body.begin();
    } else {
      EXPECT_EQ(res.body, whole.body);
    }
  }
}

}  // namespace
}  // namespace crm::handlers
