// Post-processing of query results: defaults, synchronous computed columns,
// descent into related documents, and trimming to what the caller selected
// and may read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "computes/cache.h"
#include "computes/registry.h"
#include "pipeline/ast.h"
#include "policy/context.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::computes {

// Runs the synchronous computes on `doc` in order, storing each result
// under its name when `doc` is an object, then gives a compute left missing
// or null the zero value of its type.
void run_computes(Json& doc, const Cache& cache, FnRegistry* callbacks);

// Post-processes documents of one selection level. What depends only on
// the selection and the caller (the cache, the keep set, the readable sets,
// the related schemas) is worked out once and shared by every document.
// `fields` and `relations` are flattened in place (object sub-selections
// become dotted fields) and must outlive the processor.
class NodeProcessor {
 public:
  NodeProcessor(std::vector<std::string>& fields, pipeline::Relations& relations,
                const schema::Schema& schema, const policy::Context* ctx,
                const schema::Registry& registry, FnRegistry* callbacks);
  ~NodeProcessor();

  // The related documents of these relations (selected without fields) are
  // kept as fetched, trimmed only of what the caller may not read, so that
  // a Host compute depending on the whole relation sees them.
  void keep_whole(std::span<const std::string> relations);

  // Changes `doc` in place; the first error ends the run.
  void run(Json& doc);

 private:
  struct Level;
  std::unique_ptr<Level> level_;
};

// One document, as NodeProcessor does it.
void process_node(Json& doc, std::vector<std::string>& fields, pipeline::Relations& relations,
                  const schema::Schema& schema, const policy::Context* ctx,
                  const schema::Registry& registry, FnRegistry* callbacks);

}  // namespace varnel::computes
