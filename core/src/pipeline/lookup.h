// Relation lookups: one "$lookup" stage with a correlated sub-pipeline per
// selected relation (join, relation condition, owner and role row limits,
// ordering and paging, nested relations, projection), and the lookups and
// "$addFields" that fill aggregate computes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "pipeline/ast.h"
#include "pipeline/context.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline {

// The value bound to a join variable: {"$ifNull": ["$f", null]}, or for an
// array local field {"$cond": [{"$isArray": "$f"}, "$f", []]}.
Json rel_let_expr(std::string_view local_field, bool array);

// The join condition of a sub-pipeline: {"$expr": {"$eq": ["$g", "$$v"]}},
// with "$in" instead of "$eq" for an array local field.
Json rel_match_expr(std::string_view foreign_field, std::string_view var, bool array);

// Whether the schema declares the field with the type "array".
bool is_array_local_field(const schema::Schema& schema, std::string_view field);

// Appends to the array `conditions` the owner condition and the role row
// condition for reading `target`, each when it exists.
void push_row_conditions(Json& conditions, const schema::Schema& target, const PlanContext& pc);

// {"$lookup": {"as", "from", "let": {var: let_value}, "pipeline"}}.
Json lookup_stage(std::string_view as, std::string_view from, std::string_view var, Json let_value,
                  Json pipeline);

// {"$unwind": {"path": "$<name>", "preserveNullAndEmptyArrays": true}}: a
// to-one relation's array becomes its one document (or nothing).
Json unwind_stage(std::string_view name);

// "$" followed by the path.
std::string field_ref(std::string_view path);

// {"$match": X}: the one condition of the array, or {"$and": conditions}.
Json match_all(Json conditions);

// Whether the caller may read `field` of the model `target` reached through
// the relation `relation` of `source`: the relation is readable, the target
// model's read rule passes, the role policy lets the caller read the target
// (its own error) and the field, when not empty, is readable there.
// Otherwise fails with "ERR_PERMISSION:无访问权限". Nothing is checked without
// a context.
void ensure_related_readable(const PlanContext& pc, const schema::Schema& source,
                             std::string_view relation, const schema::Schema& target,
                             std::string_view field);

// The "$lookup" stage of the relation `name` selected as `rel` on `parent`.
// `pc.depth` is the relation's nesting depth (0 at the root) and `paged` the
// number of paging relations above it. Relation arguments are resolved
// against `params`.
Json build_lookup(std::string_view name, const RelAst& rel, const Json& params,
                  const schema::RelationDef& def, const schema::Schema& target,
                  const schema::Schema& parent, std::size_t paged, const PlanContext& pc);

// Appends to `stages` the lookup of every relation of `parent` in
// `relations`, each to-one one followed by its unwind; `pc.depth` and `paged`
// as for build_lookup.
void append_lookups(const Relations& relations, const schema::Schema& parent, const Json& params,
                    std::size_t paged, const PlanContext& pc, Json& stages);

// Appends to `stages` the lookups of the readable aggregate computes among
// `selected` (in the schema's compute order) and one "$addFields" stage
// publishing their values.
void build_agg_stages(const schema::Schema& schema, const PlanContext& pc,
                      std::span<const std::string_view> selected, Json& stages);

}  // namespace varnel::pipeline
