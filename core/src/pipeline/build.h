// Pipeline assembly: the aggregation pipeline of a parsed query, in the
// order relation-predicate lookups, "$match", relation lookups (each
// to-one one unwound), "$sort", "$skip", "$limit", aggregate computes; or a
// grouped pipeline; or the caller's own pipeline.
#pragma once

#include "pipeline/ast.h"
#include "pipeline/context.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline {

// The stages of the query. Root arguments are resolved against `params`;
// `ast` has its object sub-selections flattened into dotted fields.
Json build_pipeline(Ast& ast, const Json& params, const PlanContext& pc);

// Appends the lookup of every selected relation of `schema` (and the unwind
// of each to-one relation) to `stages`.
void root_lookup_stages(const Relations& relations, const schema::Schema& schema,
                        const Json& params, Json& stages, const PlanContext& pc);

}  // namespace varnel::pipeline
