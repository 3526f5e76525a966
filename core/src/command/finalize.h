// The finalize stages the Host runs around the execution of a query plan:
// post-processing of the documents (which also names the asynchronous
// computes the Host must run) and, afterwards, the removal of what
// planning fetched only for those computes.
#pragma once

#include <string>
#include <vector>

#include "computes/registry.h"
#include "policy/context.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::command {

// Post-processes each document with the plan's "postprocess" record
// ({"ast", "inject"}) and returns the callback names of the asynchronous
// computes the caller may see. A null record leaves the documents alone
// and returns no names. Fails with "postprocess 缺少 ast", an unreadable
// tree, an unknown model or the first document's error (documents before
// it stay processed).
std::vector<std::string> prepare_query(const Json& postprocess, Json::array_t& items,
                                       const schema::Registry& registry,
                                       computes::FnRegistry* callbacks, const policy::Context* ctx);

// Removes from the documents what the record's "inject" says planning
// added only for asynchronous computes.
void strip_query(const Json& postprocess, Json::array_t& items);

}  // namespace varnel::command
