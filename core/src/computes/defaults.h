// Default values of declared fields and the completion of a document on
// the write path: defaults first, then the synchronous computed columns.
#pragma once

#include <optional>
#include <string_view>

#include "computes/registry.h"
#include "schema/definition.h"
#include "types.h"

namespace varnel::computes {

// True when `obj` (an object) lacks `key` or holds null there.
bool missing_or_null(const Json& obj, std::string_view key);

// The field's explicit default, else the zero value of its type; none for
// types without one.
std::optional<Json> field_default(const schema::FieldDef& field);

// The default of an entry of a nested field description: a type string, or
// an object with "default" or "type".
std::optional<Json> raw_field_default(const Json& entry);

// Fills, in `doc`, every member of the nested field description `description`
// that is missing or null and has a default; descends into object members
// that carry their own "fields". Does nothing unless both are objects.
void fill_nested_defaults(Json& doc, const Json& description);

// The document completed for writing: field defaults (type defaults
// included; an autoincrement "_id" stays absent for the database to
// assign), then the synchronous computed columns in schema order, each
// callback seeing the results of the earlier ones. A non-object comes back
// as it is. Fails with a callback's message, or when synchronous computes
// exist and no callbacks are given.
Json apply_defaults_and_computes(Json doc, const schema::Schema& schema, FnRegistry* callbacks);

}  // namespace varnel::computes
