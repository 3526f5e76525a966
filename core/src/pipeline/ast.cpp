/*
 * Converts query and relation selections to and from JSON objects. Writing builds each member in
 * key order, so every insert can go at the end. Reading keeps only string params and fields, and
 * recurses into each relation with a level count that caps nesting at kMaxSelectionDepth. The root
 * Ast also carries a model name.
 */
#include "pipeline/ast.h"

#include <string_view>

#include "error.h"

namespace varnel::pipeline {

namespace {

constexpr std::string_view kTooDeep = "RelAst 嵌套超过 {} 层";

// {"fields", "model" (when given), "params", "relations"}: written in key
// order, each member at the end.
Json write_selection(const RelAst& sel, const std::string* model) {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  Json params = Json::object();
  auto& p = params.get_ref<Json::object_t&>();
  // Both maps order their keys alike: each key goes at the end.
  for (const auto& [key, value] : sel.params) p.emplace_hint(p.end(), key, value);
  Json relations = Json::object();
  auto& r = relations.get_ref<Json::object_t&>();
  // A relation name met twice keeps its last selection.
  for (const auto& [name, rel] : sel.relations) r.insert_or_assign(name, rel.to_value());
  Json fields = Json::array();
  auto& f = fields.get_ref<Json::array_t&>();
  f.reserve(sel.fields.size());
  for (const auto& name : sel.fields) f.emplace_back(name);
  obj.emplace_hint(obj.end(), "fields", std::move(fields));
  if (model != nullptr) obj.emplace_hint(obj.end(), "model", *model);
  obj.emplace_hint(obj.end(), "params", std::move(params));
  obj.emplace_hint(obj.end(), "relations", std::move(relations));
  return out;
}

// `level` is the nesting level of the relations read here (the root's are 1).
void read_selection(const Json& value, RelAst& sel, std::size_t level) {
  if (const Json* params = find_key(value, "params"); params != nullptr && params->is_object()) {
    for (const auto& [key, v] : params->items()) {
      // Only string values are kept; any other params value is dropped without error.
      if (v.is_string()) sel.params.emplace(key, v.get<std::string>());
    }
  }
  if (const Json* fields = find_key(value, "fields"); fields != nullptr && fields->is_array()) {
    sel.fields.reserve(fields->size());
    // A field that is not a string keeps its slot as an empty name, so positions match the input.
    for (const auto& f : *fields) sel.fields.push_back(f.is_string() ? f.get<std::string>() : "");
  }
  const Json* relations = find_key(value, "relations");
  if (relations == nullptr || !relations->is_object() || relations->empty()) return;
  // Checked only once relations are present, so a selection with no relations is never refused for
  // its depth; the root reads its relations at level 1.
  if (level > kMaxSelectionDepth) fail(kTooDeep, {std::to_string(kMaxSelectionDepth)});
  sel.relations.reserve(relations->size());
  for (const auto& [name, v] : relations->items()) {
    if (!v.is_object()) fail("RelAst 必须是对象");
    RelAst rel;
    read_selection(v, rel, level + 1);
    sel.relations.push_back({name, std::move(rel)});
  }
}

}  // namespace

Json RelAst::to_value() const {
  return write_selection(*this, nullptr);
}

RelAst RelAst::from_value(const Json& value) {
  if (!value.is_object()) fail("RelAst 必须是对象");
  RelAst out;
  // Starts at level 2: a standalone relation selection is taken as one level below the root.
  read_selection(value, out, 2);
  return out;
}

Json Ast::to_value() const {
  return write_selection(*this, &model);
}

Ast Ast::from_value(const Json& value) {
  if (!value.is_object()) fail("Ast 必须是对象");
  Ast out;
  if (const Json* model = find_key(value, "model"); model != nullptr && model->is_string()) {
    out.model = model->get<std::string>();
  }
  read_selection(value, out, 1);
  return out;
}

}  // namespace varnel::pipeline
