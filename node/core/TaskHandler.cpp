/*
 * Keeps every handler registration in one function-local vector, so registrations made during
 * static initialisation in other files find it already built. RegisteredTaskHandlers returns it in
 * registration order, and SetTaskFailure writes the failure goods that clients read.
 */
#include "node/core/TaskHandler.h"

namespace ferrolin {
namespace {

std::vector<TTaskHandlerEntry>& Registry() {
  static std::vector<TTaskHandlerEntry> registry;
  return registry;
}

}  // namespace

void SetTaskFailure(TKvParcel& response, const std::string& code, const std::string& text) {
  response.PutBooleanGoods("ProcessResult", false);
  response.PutEncryptedGoods("ErrorCode", code);
  response.PutEncryptedGoods("ErrorText", text);
}

TTaskHandlerRegistration::TTaskHandlerRegistration(std::vector<TTaskId> taskIds,
                                                   TTaskHandlerFactory factory,
                                                   TTaskAccess access) {
  Registry().push_back({std::move(taskIds), std::move(factory), access});
}

const std::vector<TTaskHandlerEntry>& RegisteredTaskHandlers() {
  return Registry();
}

}  // namespace ferrolin
