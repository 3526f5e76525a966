/*
 * Checks that callbacks exist for a cache's synchronous computes and calls one of them, throwing a
 * failed result's error as a CoreError.
 */
#include "computes/run/call.h"

#include <utility>

#include "error.h"

namespace varnel::computes {

void require_callbacks(const Cache& cache, const FnRegistry* callbacks) {
  // A cache with no synchronous computes accepts a null registry.
  if (!cache.sync.empty() && callbacks == nullptr) {
    fail("计算列 {} 未注册同步实现", {cache.sync.front().name});
  }
}

Json call_sync(FnRegistry& callbacks, const ComputeEntry& entry, const Json& doc) {
  FnResult result = callbacks.call_sync(entry.fnRef, doc);
  if (!result.ok) throw CoreError(std::move(result.error));
  return std::move(result.value);
}

}  // namespace varnel::computes
