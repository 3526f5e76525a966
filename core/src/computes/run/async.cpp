/*
 * Lists the asynchronous computes a caller may run, in schema order: every one without a policy
 * context, otherwise only those with no read rule or whose rule evaluates true under the
 * registry's role rules.
 */
#include "computes/run/async.h"

#include "policy/rules.h"

namespace varnel::computes {

std::vector<ComputeEntry> select_async_fns(const schema::Registry& registry,
                                           const schema::Schema& schema,
                                           const policy::Context* ctx) {
  std::vector<ComputeEntry> entries = ensure_cache(schema).async;
  if (ctx == nullptr) return entries;
  std::erase_if(entries, [&](const ComputeEntry& entry) {
    const schema::ComputeDef* compute = schema.find_compute(entry.name);
    return compute->read && !policy::evaluate(policy::settings(registry).role_rules, ctx,
                                              compute->read, false, nullptr);
  });
  return entries;
}

}  // namespace varnel::computes
