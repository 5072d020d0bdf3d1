#include "handlers/followup_handler.hpp"

#include "handlers/choices.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/list_export.hpp"
#include "http/url.hpp"
#include "util/ids.hpp"

namespace crm::handlers {

using models::FollowUp;

namespace {

constexpr auto kKeys = models::KeysOf(models::kFollowUpFields);
constexpr size_t kOwnerField = models::FieldPosition(models::kFollowUpFields, models::kOwnerKey);

// A completion time is kept as the client wrote it, so it must read as one.
bool ReadsAsCompletionTime(const std::string& text) { return ParseRFC3339(text).has_value(); }

const Error kNotFound{"Follow-up not found", ErrorKind::NotFound, codes::kFollowUpNotFound};
const Error kInvalidFollowUpTime{"Invalid follow-up time format", ErrorKind::Invalid, codes::kInvalidFollowUpTime};
const Error kInvalidCompletionTime{"Invalid completion time format", ErrorKind::Invalid, codes::kInvalidCompletionTime};
const Error kUnknownCustomer{"Customer not found", ErrorKind::Invalid, codes::kUnknownCustomer};
constexpr size_t kCustomerIdField = models::FieldPosition(models::kFollowUpFields, models::kCustomerIdKey);

// A kind must be one of the kind field's options; the empty text is none.
Status CheckKind(const std::string& kind) {
  if (kind.empty()) return {};
  constexpr auto& kField = models::kFollowUpFields[models::FieldPosition(models::kFollowUpFields, "kind")];
  for (std::string_view option : kField.options) {
    if (option == kind) return {};
  }
  return Error{"Invalid kind \"" + kind + "\"", ErrorKind::Invalid, codes::kInvalidKind};
}

}  // namespace

std::shared_ptr<FollowUpHandler> NewFollowUpHandler(std::shared_ptr<storage::FollowUpStorage> storage,
                                                    std::shared_ptr<const OwnerCheck> owners,
                                                    std::shared_ptr<storage::CustomerStorage> customers) {
  return std::make_shared<FollowUpHandler>(std::move(storage), std::move(owners), std::move(customers));
}

Result<std::string> FollowUpHandler::LinkedName(const std::string& customerId) const {
  auto customer = customers_->GetCustomerByID(customerId);
  if (!customer) return StoreFailed(customer.error());
  if (*customer == nullptr) return kUnknownCustomer;
  return (*customer)->record.customerName;
}

// The shared parameters, the choice filters, the owner, and `done` (true:
// only those done, false: only those still open; absent: all).
Result<ListQuery> FollowUpHandler::ReadQuery(const http::Request& req) const {
  auto query = ReadListQuery(req.rawQuery, kKeys, true);
  if (!query) return query;
  if (Status s = ReadChoiceFilters(req.rawQuery, kKeys, models::kFollowUpChoiceKeys, *query); !s) return s.error();
  if (auto done = http::FirstQueryValue(req.rawQuery, "done"); done && !done->empty()) {
    if (*done != "true" && *done != "false") {
      return Error{"Invalid done \"" + *done + "\": use true or false", ErrorKind::Invalid, codes::kInvalidDone};
    }
    query->done = *done == "true";
  }
  if (Status s = owners_->ReadOwnerFilter(req.rawQuery, req.user, kOwnerField, *query); !s) return s.error();
  if (auto customerId = http::FirstQueryValue(req.rawQuery, "customerId"); customerId && !customerId->empty()) {
    query->equals.push_back({kCustomerIdField, std::move(*customerId)});
  }
  return query;
}

void FollowUpHandler::GetFollowUps(http::Request& req, http::Response& res) const {
  auto query = ReadQuery(req);
  if (!query) return http::WriteError(res, query.error());
  auto page = storage_->ListFollowUps(*query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  WritePage(res, "followUps", std::move(*page), query->page);
}

void FollowUpHandler::GetFollowUpByID(http::Request& req, http::Response& res) const {
  auto followUp = storage_->GetFollowUpByID(std::string(req.PathValue("id")));
  if (!followUp) return http::WriteError(res, StoreFailed(followUp.error()));
  if (*followUp == nullptr) return http::WriteError(res, kNotFound);
  WriteRecord(res, 200, *followUp);
}

void FollowUpHandler::CreateFollowUp(http::Request& req, http::Response& res) const {
  models::CreateFollowUpRequest body;
  if (!DecodeBody(req, body, models::ReadCreateFollowUpRequest)) {
    return http::WriteError(res, kInvalidBody);
  }
  if (!ParseRFC3339(body.followUpTime)) return http::WriteError(res, kInvalidFollowUpTime);
  if (!body.completedAt.empty() && !ReadsAsCompletionTime(body.completedAt)) {
    return http::WriteError(res, kInvalidCompletionTime);
  }
  if (Status s = owners_->CheckCreate(body.owner); !s) return http::WriteError(res, s.error());
  if (Status s = CheckKind(body.kind); !s) return http::WriteError(res, s.error());
  // Linked: the customer's own name, whatever the body says.
  if (!body.customerId.empty()) {
    auto name = LinkedName(body.customerId);
    if (!name) return http::WriteError(res, name.error());
    body.customerName = std::move(*name);
  }
  FollowUp followUp = models::FollowUpFromRequest(std::move(body));
  // Chosen here so that the reply names the identifier the record is stored under.
  followUp.id = GenerateRecordId();
  followUp.createdAt = Timestamp::Now();
  followUp.notificationSent = false;
  auto stored = storage_->CreateFollowUp(std::move(followUp));
  if (!stored) return http::WriteError(res, StoreFailed(stored.error()));
  WriteRecord(res, 201, *stored);
}

void FollowUpHandler::UpdateFollowUp(http::Request& req, http::Response& res) const {
  models::UpdateFollowUpRequest body;
  if (!DecodeBody(req, body, models::ReadUpdateFollowUpRequest)) {
    return http::WriteError(res, kInvalidBody);
  }
  // A time that does not read would otherwise be dropped silently while the
  // client believes the reminder moved. The empty text still means "unchanged".
  if (body.followUpTime && !body.followUpTime->empty() && !ParseRFC3339(*body.followUpTime)) {
    return http::WriteError(res, kInvalidFollowUpTime);
  }
  // null reopens; a text must be a time (the empty one too: it would read
  // as neither done nor reopened).
  if (body.completedAt && *body.completedAt && !ReadsAsCompletionTime(**body.completedAt)) {
    return http::WriteError(res, kInvalidCompletionTime);
  }
  if (Status s = owners_->CheckUpdate(body.owner); !s) return http::WriteError(res, s.error());
  if (body.kind && *body.kind) {
    if (Status s = CheckKind(**body.kind); !s) return http::WriteError(res, s.error());
  }
  const std::string id(req.PathValue("id"));
  // A linked follow-up carries its customer's name: a new link brings it,
  // and a name alone does not change it while the link stays.
  if (body.customerId && *body.customerId && !(*body.customerId)->empty()) {
    auto name = LinkedName(**body.customerId);
    if (!name) return http::WriteError(res, name.error());
    body.customerName = std::move(*name);
  } else if (!body.customerId && body.customerName) {
    auto stored = storage_->GetFollowUpByID(id);
    if (!stored) return http::WriteError(res, StoreFailed(stored.error()));
    if (*stored && (*stored)->record.customerId) {
      auto name = LinkedName(*(*stored)->record.customerId);
      if (name) {
        body.customerName = std::move(*name);
      } else if (name.error().code == codes::kUnknownCustomer) {
        body.customerName.reset();  // its customer is gone: the name stays as it was
      } else {
        return http::WriteError(res, name.error());
      }
    }
  }
  if (Status s = storage_->UpdateFollowUp(id, body); !s) {
    return http::WriteError(res, StoreFailed(s.error()));
  }
  http::WriteEmpty(res);
}

void FollowUpHandler::DeleteFollowUp(http::Request& req, http::Response& res) const {
  if (Status s = storage_->DeleteFollowUp(std::string(req.PathValue("id"))); !s) {
    return http::WriteError(res, StoreFailed(s.error()));
  }
  http::WriteEmpty(res);
}

void FollowUpHandler::GetFollowUpChoices(http::Request&, http::Response& res) const {
  static const std::vector<size_t> kFields = [] {
    auto fields = ChoiceFields(kKeys, models::kFollowUpChoiceKeys);
    fields.push_back(kOwnerField);
    return fields;
  }();
  auto lists = storage_->FollowUpChoices(kFields, kChoiceLimit);
  if (!lists) return http::WriteError(res, StoreFailed(lists.error()));
  const auto reply = WithOwnerChoices(models::kFollowUpChoiceKeys, std::move(*lists));
  WriteChoices(res, reply.keys, reply.lists);
}

void FollowUpHandler::ExportFollowUps(http::Request& req, http::Response& res) const {
  auto query = ReadQuery(req);
  if (!query) return http::WriteError(res, query.error());
  // Every field but the identifier (the table's columns), times as stored (offset kept).
  ReplyListExport<FollowUp>(req, res, *query, models::kFollowUpFields, "followups",
                            [this](const ListQuery& query, const auto& visit) {
                              return storage_->EachFollowUp(query, visit);
                            });
}

}  // namespace crm::handlers
