// Dependencies of asynchronous computed columns: what a query must also
// fetch for them, the record of what was added, and its removal once the
// Host has computed the columns.
//
// A `depends` entry (trimmed) is ignored when empty or "_id"; with a "{" it
// is a relation with fields ("author { name }", read as a query whose model
// is the relation); a relation name of the schema means the whole related
// documents; anything else is a field.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ast.h"
#include "schema/definition.h"
#include "types.h"

namespace varnel::computes {

// What the asynchronous computes need from one relation.
struct RelDep {
  std::string rel;
  std::vector<std::string> fields;  // first-seen order, no repeats, no "_id"
  bool whole = false;               // some compute needs the whole related documents

  // {"fields": [...], "name": rel}.
  Json to_value() const;
};

// What was added for one relation: a whole new selection, or fields added
// to the query's own selection.
struct Injected {
  bool whole = false;
  std::vector<std::string> fields;
};

struct InjectInfo {
  std::vector<std::pair<std::string, Injected>> relations;  // dependency order
  std::vector<std::string> fields;                          // added root fields

  bool empty() const { return relations.empty() && fields.empty(); }
  // {"inject": {"fields": [...], "relations": {name: "__all__" | [...]}}},
  // each inner key only when it has entries.
  Json to_value() const;
  // Lenient: reads the "inject" member when there is one, else the value
  // itself; whatever does not fit is skipped.
  static InjectInfo from_value(const Json& value);
};

// The relation dependencies of the asynchronous computes, in order. Fails
// with the parse error of a relation entry with fields.
std::vector<RelDep> collect_rel_deps(const schema::Schema& schema);

// Appends to `fields` the field dependencies it lacks; returns them.
std::vector<std::string> collect_field_deps(std::vector<std::string>& fields,
                                            const schema::Schema& schema);

// Adds to the root's relation selections what the asynchronous computes
// need; the record's fields are left empty.
InjectInfo merge_depends_into_ast(pipeline::Relations& relations, const schema::Schema& schema);

// A selected relation gets the dependency's missing fields; an unselected
// one a new selection of the dependency's fields (none, fetching the whole
// documents, when the dependency is on the whole relation).
InjectInfo inject_into_ast(pipeline::Relations& relations, const std::vector<RelDep>& deps);

// The entry of `deps` for the relation, appended when missing.
RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name);

// Removes from every object item what the record says was injected.
void strip_dep_injected(Json::array_t& items, const InjectInfo& info);

}  // namespace varnel::computes
