// The limits of the text2query profile and of relation nesting that every
// planner enforces.
#pragma once

#include <cstddef>
#include <string_view>

#include "pipeline/parse.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline {

bool is_text2query(const schema::Registry& registry);

// When `t2q` fails with "ERR_TEXT2QUERY:text2query 档禁用 [feature]…".
void forbid_t2q(bool t2q, std::string_view feature);
// When `t2q` fails with "ERR_TEXT2QUERY:text2query 档功能收缩 [code]：message".
void forbid_t2q_shape(bool t2q, std::string_view code, std::string_view message);
// Parses the query text of a planning call. Under text2query (`t2q`) it
// refuses, with an "ERR_TEXT2QUERY:" message, every part of the text the
// standard reading would pass over: a character the tokenizer skips that is
// not white space (a literal), tokens after the root selection, an argument
// without a value, an argument given twice, an argument no planner reads,
// and an argument whose value is not a @reference to an entry of `params`.
// `seen` is shown the tokens as parse_gql shows them.
Ast parse_query(std::string_view text, const Json& params, bool t2q,
                const SeenTokens& seen = nullptr);
// Under text2query a planning call must carry a context (the system context
// counts as one).
void ensure_t2q_context(const schema::Registry& registry, bool has_context);
// Under text2query a route override is refused.
void ensure_route_override_allowed(const schema::Registry& registry, bool has_override);
// Fails when a relation lookup nests too deep: nesting depth at least 10 (3
// under text2query), or, for a relation that pages itself (`paged`), paging
// depth at least 4.
void ensure_relation_nesting(bool t2q, std::size_t depth, std::size_t paging_depth, bool paged);

}  // namespace varnel::pipeline
