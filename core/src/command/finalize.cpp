/*
 * Runs the post-processing around a query plan's execution. prepare_query rebuilds the tree from
 * the record's "ast" and runs one NodeProcessor over every document, keeping whole the relations
 * that whole_dependencies names. It returns the callback names of the asynchronous computes
 * selected for the caller. strip_query, run afterwards, uses the "inject" record to remove what
 * was fetched only for those computes.
 */
#include "command/finalize.h"

#include <algorithm>

#include "computes/inject.h"
#include "computes/run/async.h"
#include "computes/run/sync.h"
#include "error.h"
#include "pipeline/ast.h"

namespace varnel::command {

namespace {

const Json* inject_record(const Json& postprocess) {
  const Json* inject = find_key(postprocess, "inject");
  // An "inject" that is null counts as missing, so both callers skip their work.
  return inject != nullptr && !inject->is_null() ? inject : nullptr;
}

// Relations that planning added whole, without fields, because an
// asynchronous compute depends on the whole related documents: they keep
// what was fetched until strip_query removes them.
std::vector<std::string> whole_dependencies(const Json& postprocess,
                                            const pipeline::Relations& relations) {
  std::vector<std::string> names;
  const Json* inject = inject_record(postprocess);
  if (inject == nullptr) return names;
  for (const auto& [name, injected] : computes::InjectInfo::from_value(*inject).relations) {
    auto rel = std::find_if(relations.begin(), relations.end(),
                            [&name = name](const pipeline::RelEntry& r) { return r.name == name; });
    // A relation is kept whole only when its injection is whole and the tree lists no fields for
    // it. Names the tree lacks are skipped.
    if (injected.whole && rel != relations.end() && rel->ast.fields.empty()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> prepare_query(const Json& postprocess, Json::array_t& items,
                                       const schema::Registry& registry,
                                       computes::FnRegistry* callbacks,
                                       const policy::Context* ctx) {
  std::vector<std::string> fn_refs;
  if (postprocess.is_null()) return fn_refs;
  const Json* ast_value = find_key(postprocess, "ast");
  if (ast_value == nullptr) fail("postprocess 缺少 ast");
  pipeline::Ast ast = pipeline::Ast::from_value(*ast_value);
  const schema::Schema& schema = registry.get(ast.model);

  computes::NodeProcessor processor(ast.fields, ast.relations, schema, ctx, registry, callbacks);
  // The whole relations are set before any document runs, so every document is treated alike.
  processor.keep_whole(whole_dependencies(postprocess, ast.relations));
  for (Json& doc : items) processor.run(doc);

  // The names come from the schema and context, not from the documents, so they are returned even
  // when `items` is empty.
  for (computes::ComputeEntry& entry : computes::select_async_fns(registry, schema, ctx)) {
    fn_refs.push_back(std::move(entry.fnRef));
  }
  return fn_refs;
}

void strip_query(const Json& postprocess, Json::array_t& items) {
  const Json* inject = inject_record(postprocess);
  // Without an inject record nothing was added for computes, so nothing is removed.
  if (inject == nullptr) return;
  computes::strip_dep_injected(items, computes::InjectInfo::from_value(*inject));
}

}  // namespace varnel::command
