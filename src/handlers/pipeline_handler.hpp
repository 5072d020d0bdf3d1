#pragma once
// The pipeline board: the stage list (read by anyone, set by
// administrators) and the customers counted, summed and sampled by stage.
#include <memory>

#include "handlers/customer_handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/stage_storage.hpp"

namespace crm::handlers {

class PipelineHandler {
 public:
  // `customers` reads the list's filters from the address as the customer
  // list does.
  PipelineHandler(std::shared_ptr<storage::CustomerStorage> storage, std::shared_ptr<storage::StageStorage> stages,
                  std::shared_ptr<const CustomerHandler> customers)
      : storage_(std::move(storage)), stages_(std::move(stages)), customers_(std::move(customers)) {}

  // `{"configured","stages"}`: the saved list, or the defaults while none is.
  void GetStages(http::Request& req, http::Response& res) const;
  // Saves `{"stages":[...]}` after its checks and answers as GetStages.
  void PutStages(http::Request& req, http::Response& res) const;
  // The board's columns for the list's selection; `cards=N` adds the first
  // N customers of each.
  void GetPipeline(http::Request& req, http::Response& res) const;

 private:
  struct StageList {
    bool configured = false;
    std::vector<models::Stage> stages;
  };
  // The saved list, or the stored statuses, most used first (the choices' order).
  Result<StageList> CurrentStages() const;

  std::shared_ptr<storage::CustomerStorage> storage_;
  std::shared_ptr<storage::StageStorage> stages_;
  std::shared_ptr<const CustomerHandler> customers_;
};

}  // namespace crm::handlers
