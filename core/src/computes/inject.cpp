/*
 * Works out what asynchronous computes need fetched, and records it so it can be stripped later.
 * collect_rel_deps and collect_field_deps walk each async compute's depends entries.
 * merge_depends_into_ast and inject_into_ast add the missing relation selections to the root.
 * strip_dep_injected then removes from the result items exactly what the InjectInfo says was
 * added, and InjectInfo round-trips through to_value and from_value with kWhole marking a relation
 * fetched whole.
 */
#include "computes/inject.h"

#include <algorithm>

#include "pipeline/parse.h"

namespace varnel::computes {

namespace {

constexpr std::string_view kWhole = "__all__";

void append_missing(std::vector<std::string>& list, std::string_view name) {
  if (!contains_name(list, name)) list.emplace_back(name);
}

enum class DepKind { Ignored, RelationFields, Relation, Field };

// The "{" test comes before the relation lookup, so "author { name }" is read as a relation with
// fields rather than looked up as a name.
DepKind classify(std::string_view entry, const schema::Schema& schema) {
  if (entry.empty() || entry == "_id") return DepKind::Ignored;
  if (entry.find('{') != std::string_view::npos) return DepKind::RelationFields;
  if (schema.relations.contains(entry)) return DepKind::Relation;
  return DepKind::Field;
}

// Calls f(kind, trimmed entry) for every depends entry of every
// asynchronous compute, in schema order.
template <typename F>
void for_each_async_dep(const schema::Schema& schema, F&& f) {
  for (const auto& [name, compute] : schema.computes) {
    if (!compute.asyncFn) continue;
    for (const std::string& dep : compute.depends) {
      std::string_view entry = trim_white_space(dep);
      f(classify(entry, schema), entry);
    }
  }
}

}  // namespace

Json RelDep::to_value() const {
  return {{"fields", fields}, {"name", rel}};
}

Json InjectInfo::to_value() const {
  Json inject = Json::object();
  if (!relations.empty()) {
    Json rels = Json::object();
    for (const auto& [name, injected] : relations) {
      // A whole injection is written as the kWhole marker string, otherwise as its list of added
      // fields.
      rels[name] = injected.whole ? Json(kWhole) : Json(injected.fields);
    }
    inject["relations"] = std::move(rels);
  }
  if (!fields.empty()) inject["fields"] = fields;
  return {{"inject", std::move(inject)}};
}

InjectInfo InjectInfo::from_value(const Json& value) {
  const Json* inner = find_key(value, "inject");
  const Json& record = inner != nullptr ? *inner : value;
  InjectInfo info;
  if (const Json* rels = find_key(record, "relations"); rels != nullptr && rels->is_object()) {
    for (const auto& [name, v] : rels->items()) {
      // Values that are neither an array nor the marker are skipped.
      if (v.is_array()) {
        info.relations.push_back({name, {false, string_elements(v)}});
      } else if (v == kWhole) {
        info.relations.push_back({name, {true, {}}});
      }
    }
  }
  if (const Json* fields = find_key(record, "fields")) info.fields = string_elements(*fields);
  return info;
}

RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name) {
  auto it = std::find_if(deps.begin(), deps.end(), [&](const RelDep& d) { return d.rel == name; });
  if (it != deps.end()) return *it;
  return deps.emplace_back(RelDep{std::string(name), {}});
}

std::vector<RelDep> collect_rel_deps(const schema::Schema& schema) {
  std::vector<RelDep> deps;
  for_each_async_dep(schema, [&](DepKind kind, std::string_view entry) {
    // A relation may end up both whole and with fields when different computes name it both ways,
    // and the flag and the list are kept side by side.
    if (kind == DepKind::Relation) {
      dep_slot(deps, entry).whole = true;
    } else if (kind == DepKind::RelationFields) {
      pipeline::Ast parsed = pipeline::parse_gql(entry);
      // An entry whose parsed model is not a relation of this schema adds nothing.
      if (!schema.relations.contains(parsed.model)) return;
      RelDep& slot = dep_slot(deps, parsed.model);
      for (const std::string& f : parsed.fields) {
        if (f != "_id") append_missing(slot.fields, f);
      }
    }
  });
  return deps;
}

std::vector<std::string> collect_field_deps(std::vector<std::string>& fields,
                                            const schema::Schema& schema) {
  std::vector<std::string> added;
  for_each_async_dep(schema, [&](DepKind kind, std::string_view entry) {
    // Because fields grows as entries are added, a field named by two computes is appended only
    // once.
    if (kind != DepKind::Field || contains_name(fields, entry)) return;
    fields.emplace_back(entry);
    added.emplace_back(entry);
  });
  return added;
}

InjectInfo inject_into_ast(pipeline::Relations& relations, const std::vector<RelDep>& deps) {
  InjectInfo info;
  for (const RelDep& dep : deps) {
    auto selected = std::find_if(relations.begin(), relations.end(),
                                 [&](const pipeline::RelEntry& r) { return r.name == dep.rel; });
    // An unselected relation gets a new selection, with no fields when the dependency is whole,
    // and is recorded as whole so stripping removes the entire member.
    if (selected == relations.end()) {
      pipeline::RelEntry entry{dep.rel, {}};
      if (!dep.whole) entry.ast.fields = dep.fields;
      relations.push_back(std::move(entry));
      info.relations.push_back({dep.rel, {true, {}}});
      continue;
    }
    // Example: a dependency on author with fields name and age, against a query selecting author {
    // name }, adds age and records {false, [age]}; a whole flag on an already selected relation
    // adds nothing.
    std::vector<std::string> added;
    for (const std::string& f : dep.fields) {
      if (!contains_name(selected->ast.fields, f)) {
        selected->ast.fields.push_back(f);
        added.push_back(f);
      }
    }
    if (!added.empty()) info.relations.push_back({dep.rel, {false, std::move(added)}});
  }
  return info;
}

InjectInfo merge_depends_into_ast(pipeline::Relations& relations, const schema::Schema& schema) {
  bool has_async = std::any_of(schema.computes.begin(), schema.computes.end(),
                               [](const auto& c) { return c.second.asyncFn; });
  // Without asynchronous computes nothing is parsed or added.
  if (!has_async) return {};
  return inject_into_ast(relations, collect_rel_deps(schema));
}

void strip_dep_injected(Json::array_t& items, const InjectInfo& info) {
  if (info.empty()) return;
  auto erase_fields = [](Json& value, const std::vector<std::string>& fields) {
    if (!value.is_object()) return;
    for (const std::string& f : fields) value.erase(f);
  };
  for (Json& item : items) {
    if (!item.is_object()) continue;
    for (const auto& [name, injected] : info.relations) {
      auto it = item.find(name);
      if (it == item.end()) continue;
      // Whole injections remove the member; otherwise the added fields are erased from each
      // element of an array or from a single object.
      if (injected.whole) {
        item.erase(it);
      } else if (it->is_array()) {
        for (Json& element : *it) erase_fields(element, injected.fields);
      } else {
        erase_fields(*it, injected.fields);
      }
    }
    for (const std::string& f : info.fields) item.erase(f);
  }
}

}  // namespace varnel::computes
