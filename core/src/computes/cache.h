// What the runtime needs to know about a schema's computed columns and
// defaults, derived afresh from the schema whenever it is needed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "schema/definition.h"
#include "types.h"

namespace varnel::computes {

// One column computed by a Host callback.
struct ComputeEntry {
  std::string name;
  std::string fnRef;  // the compute's fnRef, else its name
  std::vector<std::string> depends;
};

struct Cache {
  std::vector<ComputeEntry> sync;   // computes with `fn`, in schema order
  std::vector<ComputeEntry> async;  // computes with `asyncFn`, in schema order
  // Declared fields with an explicit default.
  std::map<std::string, Json, std::less<>> field_defaults;
  // Every compute mapped to the zero value of its type (null when none).
  std::map<std::string, Json, std::less<>> compute_defaults;
};

Cache ensure_cache(const schema::Schema& schema);

}  // namespace varnel::computes
