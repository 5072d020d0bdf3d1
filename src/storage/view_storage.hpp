#pragma once
// The lists' saved views: the operations of every record store
// (record_store.hpp), with nothing of their own. Their changes are not
// recorded in the history (RecordTraits<models::View>::kKeepsHistory).
#include "models/view.hpp"
#include "storage/record_store.hpp"

namespace crm::storage {

class ViewStorage : public RecordStore<models::View> {};

}  // namespace crm::storage
