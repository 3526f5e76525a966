/*
 * Builds the field projections that planners attach to a plain find or to a pipeline, and folds
 * object sub-selections into dotted field paths beforehand. build_projection fills one key map in
 * passes. It adds "_id" and the selected declared fields, then sweeps out dotted paths that a
 * whole field already covers. Next come Host-compute dependencies, selected aggregate computes and
 * relations. Unreadable declared fields are then removed, and "createdBy" is added last when
 * selection_needs_creator finds a creator-decided read rule. An empty optional from either builder
 * means no projection, so whole documents return.
 */
#include "pipeline/projection.h"

#include <algorithm>
#include <string_view>

#include "error.h"
#include "policy/access.h"
#include "policy/rbac.h"

namespace varnel::pipeline {

namespace {

// Only an "object" field that declares nested fields qualifies; an object field without a field
// description is not flattened and stays among the relations.
bool is_object_sub_selection(const schema::Schema& schema, const std::string& name) {
  auto it = schema.fields.find(name);
  return it != schema.fields.end() && it->second.type == "object" && it->second.fields.has_value();
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Removes the keys "<root>.…" of the projection.
void erase_paths_under(Json::object_t& projection, std::string_view root) {
  // The keys are sorted, so every key with the prefix sits in one run starting at lower_bound. The
  // trailing "." keeps a key like "addressBook" out of the run for root "address".
  std::string prefix = format("{}.", {root});
  auto it = projection.lower_bound(prefix);
  while (it != projection.end() && it->first.starts_with(prefix)) it = projection.erase(it);
}

// The field a Host-computed column depends on: the text before a "{" (a
// relation selection), trimmed; empty when there is none.
std::string_view dependency_field(std::string_view dep) {
  // Without a brace the text is returned untrimmed. "author { name }" gives "author", while "{
  // name }" gives an empty name, which the caller skips.
  std::size_t brace = dep.find('{');
  return brace == std::string_view::npos ? dep : trim(dep.substr(0, brace));
}

}  // namespace

void flatten_object_fields_impl(std::vector<std::string>& fields, Relations& relations,
                                const schema::Schema& schema) {
  // Reads each sub-selection's fields before the erase below drops the entries that hold them.
  for (const auto& rel : relations) {
    if (!is_object_sub_selection(schema, rel.name)) continue;
    for (const auto& sub : rel.ast.fields) fields.push_back(format("{}.{}", {rel.name, sub}));
  }
  std::erase_if(relations,
                [&](const RelEntry& rel) { return is_object_sub_selection(schema, rel.name); });
}

bool selection_needs_creator(const schema::Schema& schema, const std::vector<std::string>& fields,
                             const Relations& relations, const PlanContext& pc) {
  // Without a caller context no read rule applies, so no creator is needed.
  if (pc.ctx == nullptr) return false;
  auto needs = [&](const schema::Rule& rule) {
    return policy::read_needs_creator(pc.registry, pc.ctx, rule);
  };
  for (const auto& f : fields) {
    // A dotted field such as "address.city" is judged by the read rule of its root "address"; the
    // full name is also looked up as a compute.
    auto field = schema.fields.find(std::string_view(f).substr(0, f.find('.')));
    if (field != schema.fields.end() && needs(field->second.read)) return true;
    const schema::ComputeDef* compute = schema.find_compute(f);
    if (compute != nullptr && needs(compute->read)) return true;
  }
  for (const auto& rel : relations) {
    auto def = schema.relations.find(rel.name);
    if (def != schema.relations.end() && needs(def->second.read)) return true;
  }
  return false;
}

std::optional<Json> build_projection(const Ast& ast, const schema::Schema& schema,
                                     const PlanContext& pc) {
  // An empty selection projects nothing, so the whole document returns.
  if (ast.fields.empty()) return std::nullopt;
  Json projection = Json::object();
  auto& p = projection.get_ref<Json::object_t&>();
  p.emplace("_id", 1);
  std::vector<std::string_view> whole, dotted_roots;
  whole.reserve(ast.fields.size());
  dotted_roots.reserve(ast.fields.size());
  bool projected = false;
  for (const auto& f : ast.fields) {
    // Computes are not stored, and names whose root is not a declared field are skipped rather
    // than projected.
    if (schema.find_compute(f) != nullptr) continue;
    std::size_t dot = f.find('.');
    std::string_view root = std::string_view(f).substr(0, dot);
    if (!schema.fields.contains(root)) continue;
    if (dot == std::string::npos) {
      p.insert_or_assign(f, 1);
      whole.push_back(root);
      projected = true;
    } else {
      // A dotted path is added only while its root has not been selected whole. When the whole
      // root comes later, the sweep after the loop removes the paths added earlier:
      // ["address.city", "address"] first adds "address.city", then "address", and the sweep
      // leaves only "address".
      dotted_roots.push_back(root);
      if (!contains(whole, root)) {
        p.insert_or_assign(f, 1);
        projected = true;
      }
    }
  }
  // When only computes or undeclared names were selected, no projection is built.
  if (!projected) return std::nullopt;
  for (std::string_view root : dotted_roots) {
    if (contains(whole, root)) erase_paths_under(p, root);
  }
  // Every Host-computed column of the schema adds its stored dependencies, selected or not.
  // Dependencies that are themselves computes are skipped, and emplace never overwrites an
  // existing key.
  for (const auto& [name, compute] : schema.computes) {
    if (!compute.fn && !compute.asyncFn) continue;
    for (const auto& dep : compute.depends) {
      if (schema.find_compute(dep) != nullptr) continue;
      std::string_view field = dependency_field(dep);
      if (!field.empty()) p.emplace(field, 1);
    }
  }
  for (const auto& [name, compute] : schema.computes) {
    if (compute.agg && !compute.fn && !compute.asyncFn &&
        std::find(ast.fields.begin(), ast.fields.end(), name) != ast.fields.end()) {
      p.emplace(name, 1);
    }
  }
  for (const auto& rel : ast.relations) p.emplace(rel.name, 1);
  if (pc.ctx != nullptr) {
    auto readable = policy::overlay_readable_fields(
        pc.registry, schema.name, pc.ctx,
        policy::get_readable_fields(policy::settings(pc.registry).role_rules, schema, pc.ctx));
    // An absent readable set leaves the projection untouched. Only keys that are exactly a
    // declared field name are tested; "_id" and any other key stay.
    if (readable) {
      std::erase_if(p, [&](const auto& entry) {
        const std::string& key = entry.first;
        return key != "_id" && schema.fields.contains(key) && !readable->contains(key);
      });
    }
  }
  // Added after the readability sweep so that the creator survives it even when the caller may not
  // read that field.
  if (selection_needs_creator(schema, ast.fields, ast.relations, pc)) p.emplace("createdBy", 1);
  return projection;
}

std::optional<Json> build_pipeline_projection(const Ast& ast, const schema::Schema& schema) {
  Json projection = Json::object();
  auto& p = projection.get_ref<Json::object_t&>();
  p.emplace("_id", 1);
  for (const auto& f : ast.fields) {
    // Only whole declared fields are projected here; dotted paths, computes and relations are not.
    if (f != "_id" && schema.fields.contains(f)) p.emplace(f, 1);
  }
  // A map holding just "_id" means no declared field was selected.
  if (p.size() == 1) return std::nullopt;
  return projection;
}

}  // namespace varnel::pipeline
