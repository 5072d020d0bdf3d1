/*
 * Answers the customer requests: the list and its export, single records, the names and choices
 * offered to forms, and a customer's follow-ups. ReadQuery builds one query for both list and
 * export, so both narrow alike. Writes decode the body, check its fields, then its owner, and only
 * then reach storage. Updates, and deletes that take follow-ups along, go through the cascade;
 * other calls go straight to the customer storage. The methods are const and keep no state between
 * requests beyond the shared stores.
 */
#include "handlers/customer_handler.hpp"

#include "handlers/bulk_handler.hpp"
#include "handlers/choices.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/list_export.hpp"
#include "http/url.hpp"
#include "storage/history.hpp"
#include "util/ids.hpp"

namespace crm::handlers {
namespace {

// Keys and positions come from the same field table, so `kOwnerField` and `kTagsField` stay right
// as indexes into `kKeys` when fields are added or moved.
constexpr auto kKeys = models::KeysOf(models::kCustomerFields);
constexpr size_t kOwnerField = models::FieldPosition(models::kCustomerFields, models::kOwnerKey);
constexpr size_t kTagsField = models::FieldPosition(models::kCustomerFields, models::kTagsKey);

// For a lookup that succeeded but found nothing: the store then gives a null record, not an error.
const Error kNotFound{"Customer not found", ErrorKind::NotFound, codes::kCustomerNotFound};

}  // namespace

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage,
                                                    std::shared_ptr<const OwnerCheck> owners,
                                                    std::shared_ptr<storage::FollowUpStorage> followUps,
                                                    std::shared_ptr<storage::CustomerCascade> cascade) {
  return std::make_shared<CustomerHandler>(std::move(storage), std::move(owners), std::move(followUps),
                                           std::move(cascade));
}

// The shared list parameters, the choice filters and the owner.
Result<ListQuery> CustomerHandler::ReadQuery(const http::Request& req) const {
  auto query = ReadListQuery(req.rawQuery, kKeys, false);
  if (!query) return query;
  // Each reader adds its own filters to the same query, and the first one to fail ends the
  // request. This one skips the owner key, which the next line reads.
  if (Status s = ReadChoiceFilters(req.rawQuery, kKeys, models::kCustomerChoiceKeys, *query); !s) return s.error();
  if (Status s = owners_->ReadOwnerFilter(req.rawQuery, req.user, kOwnerField, *query); !s) return s.error();
  // `tag=T`: the customers whose tags include T exactly.
  if (auto tag = http::FirstQueryValue(req.rawQuery, "tag"); tag && !tag->empty()) {
    query->equals.push_back({kTagsField, std::move(*tag)});
  }
  // An absent or empty `ids=` leaves the query's list empty; more than 1000 identifiers refuse the
  // whole request.
  auto ids = ReadIdsParameter(req.rawQuery);
  if (!ids) return ids.error();
  query->ids = std::move(*ids);
  return query;
}

void CustomerHandler::GetCustomers(http::Request& req, http::Response& res) const {
  auto query = ReadQuery(req);
  // A bad query is the client's error and is answered in its own words, while a storage error
  // first passes through StoreFailed.
  if (!query) return http::WriteError(res, query.error());
  auto page = storage_->ListCustomers(*query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  WritePage(res, "customers", std::move(*page), query->page);
}

void CustomerHandler::GetCustomerByID(http::Request& req, http::Response& res) const {
  auto customer = storage_->GetCustomerByID(std::string(req.PathValue("id")));
  // The error must be tested before the pointer: `*customer` has a value only when the lookup
  // itself succeeded.
  if (!customer) return http::WriteError(res, StoreFailed(customer.error()));
  if (*customer == nullptr) return http::WriteError(res, kNotFound);
  WriteRecord(res, 200, *customer);
}

void CustomerHandler::CreateCustomer(http::Request& req, http::Response& res) const {
  models::CreateCustomerRequest body;
  if (!DecodeBody(req, body, models::ReadCreateCustomerRequest)) {
    return http::WriteError(res, kInvalidBody);
  }
  // Both checks read `body`, so they must come before CustomerFromRequest, which takes its
  // contents by move.
  if (Status s = models::CheckCustomerCreate(body); !s) return http::WriteError(res, s.error());
  if (Status s = owners_->CheckCreate(body.owner); !s) return http::WriteError(res, s.error());
  models::Customer customer = models::CustomerFromRequest(std::move(body));
  // The identifier is chosen here, not left to the store, so that the reply
  // can tell the client under which identifier the record was stored.
  customer.id = GenerateRecordId();
  customer.createdAt = Timestamp::Now();
  auto stored = storage_->CreateCustomer(std::move(customer));
  if (!stored) return http::WriteError(res, StoreFailed(stored.error()));
  WriteRecord(res, 201, *stored);
}

// The customer is not looked up first; whatever the cascade reports, an unknown identifier
// included, becomes the reply. Success has an empty body, so a client wanting the stored record
// must fetch it.
void CustomerHandler::UpdateCustomer(http::Request& req, http::Response& res) const {
  models::UpdateCustomerRequest body;
  if (!DecodeBody(req, body, models::ReadUpdateCustomerRequest)) {
    return http::WriteError(res, kInvalidBody);
  }
  if (Status s = models::CheckCustomerUpdate(body); !s) return http::WriteError(res, s.error());
  if (Status s = owners_->CheckUpdate(body.owner); !s) return http::WriteError(res, s.error());
  // A new name carries over to the customer's follow-ups in the same request.
  if (Status s = cascade_->UpdateCustomer(std::string(req.PathValue("id")), body); !s) {
    return http::WriteError(res, StoreFailed(s.error()));
  }
  http::WriteEmpty(res);
}

// `followUps=delete` deletes the follow-ups that belong to the customer with it.
void CustomerHandler::DeleteCustomer(http::Request& req, http::Response& res) const {
  const std::string id(req.PathValue("id"));
  auto followUps = http::FirstQueryValue(req.rawQuery, "followUps");
  if (followUps && !followUps->empty()) {
    // Refused before anything is deleted: `followUps=1` gets an error, not a delete that leaves
    // the follow-ups behind. An absent or empty value deletes the customer alone.
    if (*followUps != "delete") {
      return http::WriteError(res, Error{"Invalid followUps \"" + *followUps + "\": use delete", ErrorKind::Invalid,
                                         codes::kInvalidFollowUpsParameter});
    }
    if (Status s = cascade_->DeleteCustomerWithFollowUps(id); !s) return http::WriteError(res, StoreFailed(s.error()));
    return http::WriteEmpty(res);
  }
  if (Status s = storage_->DeleteCustomer(id); !s) {
    return http::WriteError(res, StoreFailed(s.error()));
  }
  http::WriteEmpty(res);
}

void CustomerHandler::GetCustomerFollowUps(http::Request& req, http::Response& res) const {
  auto customer = storage_->GetCustomerByID(std::string(req.PathValue("id")));
  if (!customer) return http::WriteError(res, StoreFailed(customer.error()));
  if (*customer == nullptr) return http::WriteError(res, kNotFound);
  // The record has to be loaded first because ties are worked out from its contents, not from the
  // identifier alone.
  auto tied = storage::FollowUpsOf(*storage_, *followUps_, (*customer)->record);
  if (!tied) return http::WriteError(res, StoreFailed(tied.error()));
  json::Writer w;
  w.BeginObject();
  // Both arrays are written even when empty. The pairs hold pointers, so neither list is copied.
  for (const auto& [key, list] : {std::pair{"followUps", &tied->followUps}, std::pair{"ambiguous", &tied->ambiguous}}) {
    w.Key(key).BeginArray();
    // RecordJson already gives JSON text; writing it with `String` would quote it as one string.
    for (const auto& f : *list) w.Raw(storage::RecordJson(f));
    w.EndArray();
  }
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

// The request is ignored: no filter or page applies to the names.
void CustomerHandler::GetCustomerList(http::Request&, http::Response& res) const {
  auto names = storage_->CustomerNames();
  if (!names) return http::WriteError(res, StoreFailed(names.error()));
  json::Writer w;
  w.BeginObject();
  w.Key("customers");
  if (names->empty()) {
    w.Null();  // no name at all is written as null, not as an empty array
  } else {
    w.BeginArray();
    for (const auto& name : *names) w.String(name);
    w.EndArray();
  }
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

void CustomerHandler::GetCustomerChoices(http::Request&, http::Response& res) const {
  // Built once, on the first call. The order matters below: the choice fields first, then the
  // owner, then the tags. With three choice keys the owner's list would be at index 3 and the
  // tags' at 4.
  static const std::vector<size_t> kFields = [] {
    auto fields = ChoiceFields(kKeys, models::kCustomerChoiceKeys);
    fields.push_back(kOwnerField);
    fields.push_back(kTagsField);
    return fields;
  }();
  auto lists = storage_->CustomerChoices(kFields, kChoiceLimit);
  if (!lists) return http::WriteError(res, StoreFailed(lists.error()));
  // The tags, like the owners, are answered once a record has one, so that
  // the reply of a list without them stays as it was.
  std::vector<std::string> tags = std::move(lists->back());
  // The tags' list must be gone before WithOwnerChoices is called, so that what it receives is the
  // choice lists followed by the owner's.
  lists->pop_back();
  auto reply = WithOwnerChoices(models::kCustomerChoiceKeys, std::move(*lists));
  if (!tags.empty()) {
    // Key and list are added together because WriteChoices pairs them by position. It sorts by
    // key, so adding the tags last does not put them last in the reply.
    reply.keys.push_back(models::kTagsKey);
    reply.lists.push_back(std::move(tags));
  }
  WriteChoices(res, reply.keys, reply.lists);
}

void CustomerHandler::ExportCustomers(http::Request& req, http::Response& res) const {
  // The table gives the export the import's columns, so that the file imports back unchanged.
  auto query = ReadQuery(req);
  // A bad filter is answered as an error before any of the file is produced.
  if (!query) return http::WriteError(res, query.error());
  // Rows come from EachCustomer through a visitor, not from ListCustomers as a page. The
  // callback's `query` hides the outer one, so the store reads the query ReplyListExport hands it.
  ReplyListExport<models::Customer>(req, res, *query, models::kCustomerFields, "customers",
                                    [this](const ListQuery& query, const auto& visit) {
                                      return storage_->EachCustomer(query, visit);
                                    });
}

}  // namespace crm::handlers
