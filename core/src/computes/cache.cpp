/*
 * Derives a Cache from a schema in one pass: explicit field defaults, each compute's type zero
 * value, and the computes with a callback sorted into sync and async lists in schema order.
 */
#include "computes/cache.h"

#include "pipeline/util.h"

namespace varnel::computes {

Cache ensure_cache(const schema::Schema& schema) {
  Cache cache;
  for (const auto& [name, field] : schema.fields) {
    if (field.default_value) cache.field_defaults.emplace(name, *field.default_value);
  }
  for (const auto& [name, compute] : schema.computes) {
    cache.compute_defaults.emplace(name, pipeline::get_default(compute.type));
    if (!compute.fn && !compute.asyncFn) continue;
    ComputeEntry entry{name, compute.fnRef.value_or(name), compute.depends};
    if (compute.fn) cache.sync.push_back(entry);
    if (compute.asyncFn) cache.async.push_back(std::move(entry));
  }
  return cache;
}

}  // namespace varnel::computes
