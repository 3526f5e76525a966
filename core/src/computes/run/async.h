// The asynchronous computed columns a caller may see; the Host computes
// them itself after post-processing.
#pragma once

#include <vector>

#include "computes/cache.h"
#include "policy/context.h"
#include "schema/registry.h"

namespace varnel::computes {

// The schema's asynchronous computes in schema order; with a context only
// those whose read rule (judged without a document) admits the caller.
std::vector<ComputeEntry> select_async_fns(const schema::Registry& registry,
                                           const schema::Schema& schema,
                                           const policy::Context* ctx);

}  // namespace varnel::computes
