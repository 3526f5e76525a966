// Calls of the Host's synchronous computes, shared by the write path's
// document completion and the post-processing of query results.
#pragma once

#include "computes/cache.h"
#include "computes/registry.h"
#include "types.h"

namespace varnel::computes {

// Fails with "计算列 {} 未注册同步实现" (the first synchronous compute) when
// the cache has synchronous computes and no callbacks are given.
void require_callbacks(const Cache& cache, const FnRegistry* callbacks);

// The callback's value for `doc`; its error is thrown as it is.
Json call_sync(FnRegistry& callbacks, const ComputeEntry& entry, const Json& doc);

}  // namespace varnel::computes
