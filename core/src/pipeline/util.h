// Small helpers the planners share on values, schemas and stages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "schema/definition.h"
#include "types.h"

namespace varnel::pipeline {

// The zero value of a declared type: 0, "", false, [] or {}; null for any
// other name ("number", "any", ...).
Json get_default(std::string_view type_name);

// The declared type of the field that `path` starts with (the text before
// the first "."), or nothing when the schema does not declare it.
std::optional<std::string_view> root_field_type(const schema::Schema& schema,
                                                std::string_view path);

// A relation reached by a path: the relation named by the shortest prefix of
// the path that ends before one of its dots.
struct RelationHead {
  std::string_view name;  // borrowed from the path
  const schema::RelationDef* def;
};
std::optional<RelationHead> relation_path_head(const schema::Schema& schema, std::string_view path);

// The caller's value for a query argument: `reference` without its first
// character (the "@") looked up in `params`; nullptr when the reference is
// empty or the entry is missing.
const Json* param(const Json& params, std::string_view reference);

// The object {key: value}: a stage, or one entry of a condition.
Json single(std::string_view key, Json value);

// {key: value} replaces the first stage that is an object holding `key`, or
// is appended when there is none.
void override_or_append(Json& stages, std::string_view key, Json value);

// Appends {"$sort"}, {"$skip"}, {"$limit"} in this order, each only when
// given and not null.
void append_order(Json& stages, const Json* sort, const Json* skip, const Json* limit);

}  // namespace varnel::pipeline
