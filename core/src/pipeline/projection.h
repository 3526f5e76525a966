// Projections of a query's selection and the flattening of object
// sub-selections into dotted field paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pipeline/ast.h"
#include "pipeline/context.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline {

// A selected "relation" that is really a declared object field with a
// nested field description (address { city zip }) becomes the dotted fields
// "address.city", "address.zip" appended to `fields`, and leaves
// `relations`; nested selections and arguments under it are dropped. All
// other relations keep their order.
void flatten_object_fields_impl(std::vector<std::string>& fields, Relations& relations,
                                const schema::Schema& schema);

// Whether the caller's read of a selected member of `schema` (a field, by
// its first segment, a compute or a relation) is decided on each document
// by its creator: post-processing then needs the document's "createdBy",
// which a projection must keep even when it is not selected.
bool selection_needs_creator(const schema::Schema& schema, const std::vector<std::string>& fields,
                             const Relations& relations, const PlanContext& pc);

// The projection of a plain find: "_id", the selected declared fields (a
// wholly selected field swallows its dotted paths), what Host-computed
// columns depend on, the selected aggregate computes and the selected
// relations, less the declared fields the caller may not read, and
// "createdBy" when selection_needs_creator. Nothing when
// the selection projects no declared field (the whole document returns).
std::optional<Json> build_projection(const Ast& ast, const schema::Schema& schema,
                                     const PlanContext& pc);

// The projection of a caller-supplied or grouped pipeline: "_id" and the
// selected declared fields; nothing when none is selected.
std::optional<Json> build_pipeline_projection(const Ast& ast, const schema::Schema& schema);

}  // namespace varnel::pipeline
