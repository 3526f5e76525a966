/*
 * Parses find-style and $project-style projection bodies into a Projection and applies it to
 * documents. plain accepts only 0/1/false/true and picks include or exclude mode; stage also
 * allows computed fields, which are evaluated for each document. apply either copies the document
 * and removes the excluded paths, or builds it up from _id, the included subtree and the computed
 * fields. add_reads reports the top-level keys the projection needs.
 */
#include "local/projection.h"

#include <algorithm>

#include "error.h"
#include "local/expr/expr.h"
#include "local/reads.h"

namespace varnel::local {

namespace {

using Array = Json::array_t;
using Object = Json::object_t;

bool is_zero_or_one(const Json& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  // E.g. 1.0 and 0 count as flags; 2 and 0.5 do not.
  return d == 0.0 || d == 1.0;
}

bool is_flag(const Json& v) {
  return v.is_boolean() || is_zero_or_one(v);
}

// The part of a value that the included paths designate; arrays keep the
// subsets of their elements in place, so paths into the same elements
// combine.
std::optional<Json> subset(const Json& value, const PathTree& node) {
  // A node marked whole keeps the value entire, including everything below it.
  if (node.whole) return value;
  if (value.is_object()) {
    Json out = Json::object();
    auto& obj = out.get_ref<Object&>();
    const auto& map = value.get_ref<const Object&>();
    for (const auto& [key, child] : node.children) {
      auto it = map.find(key);
      if (it == map.end()) continue;
      if (auto part = subset(it->second, child)) obj.emplace_hint(obj.end(), key, std::move(*part));
    }
    // An object that has none of the paths drops out, e.g. {a: {x: 1}} under the path a.b yields
    // nothing for a.
    if (obj.empty()) return std::nullopt;
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value.get_ref<const Array&>()) {
      if (auto part = subset(e, node)) out.push_back(std::move(*part));
    }
    // Arrays are kept even when empty, unlike objects; e.g. [{b: 1}, 5] under a.b gives [{b: 1}],
    // since a scalar element has no b.
    return out;
  }
  return std::nullopt;
}

const char kMixedProjection[] = "投影不允许同时包含与排除字段（`_id` 除外）";

}  // namespace

Projection Projection::plain(const Json& body) {
  if (!body.is_object()) fail("投影必须是对象，收到 {}", {type_name(body)});
  Projection p;
  if (body.empty()) return p;
  bool included = false;
  for (const auto& [key, v] : body.get_ref<const Object&>()) {
    if (!is_flag(v)) {
      if (v.is_number()) fail("投影值必须是 0/1 或 false/true，收到 {}", {v.dump()});
      fail("不支持的投影形态: {}（本地求值器仅支持包含/排除，拒绝静默）", {v.dump()});
    }
    // Flags go through expr_truthy, so 0 or false excludes and 1 or true includes.
    bool on = expr_truthy(v);
    if (key == "_id") {
      p.id_flag_ = on;
    } else if (on) {
      p.included_.add(key);
      included = true;
    } else {
      p.excluded_.push_back(key);
    }
  }
  if (included && !p.excluded_.empty()) fail(kMixedProjection);
  // Exclude mode applies when nothing is included and either a path is excluded or _id is not set
  // true; e.g. {_id: 1} alone is Include and {_id: 0} alone is Exclude.
  bool exclude = !included && (!p.excluded_.empty() || p.id_flag_ != true);
  p.mode_ = exclude ? Mode::Exclude : Mode::Include;
  return p;
}

Projection Projection::stage(const Json& body) {
  // A body that is not an object, or whose values are all flags, goes to plain, which refuses
  // non-objects.
  bool all_flags = !body.is_object() || std::all_of(body.begin(), body.end(), is_flag);
  if (all_flags) return plain(body);
  Projection p;
  bool included = false;
  for (const auto& [key, v] : body.get_ref<const Object&>()) {
    if (!is_flag(v)) {
      p.computed_.emplace_back(key, &v);
    } else if (key == "_id") {
      p.id_flag_ = expr_truthy(v);
    } else if (expr_truthy(v)) {
      p.included_.add(key);
      included = true;
    } else {
      p.excluded_.push_back(key);
    }
  }
  if (included && !p.excluded_.empty()) fail(kMixedProjection);
  p.mode_ = Mode::Include;
  return p;
}

Json Projection::apply(const Json& doc, const Json& vars, Constants& constants) const {
  if (mode_ == Mode::Unchanged) return doc;
  if (mode_ == Mode::Exclude) {
    Json out = doc;
    for (const std::string& path : excluded_) remove_path(out, path);
    // _id is dropped only when it was set false on purpose.
    if (id_flag_ == false && out.is_object()) out.erase("_id");
    return out;
  }
  Json out = Json::object();
  auto& obj = out.get_ref<Object&>();
  // _id is copied unless it was set false, even when no other path is included.
  if (id_flag_ != false) {
    if (const Json* id = find_key(doc, "_id")) obj.emplace("_id", *id);
  }
  if (auto part = subset(doc, included_); part && part->is_object()) {
    // Included parts are merged after _id; emplace leaves the _id already copied as it is.
    for (auto& [key, v] : part->get_ref<Object&>()) obj.emplace(key, std::move(v));
  }
  for (const auto& [key, expr] : computed_) {
    Json value = eval_expr(*expr, doc, vars, constants);
    check_nesting(value, 1);
    // A computed field replaces any included value with the same key.
    obj.insert_or_assign(key, std::move(value));
  }
  return out;
}

void Projection::add_reads(KeySet& keys) const {
  if (mode_ == Mode::Unchanged) return;
  // Exclude mode, or an include of the whole document, needs every key.
  if (mode_ == Mode::Exclude || included_.whole) {
    keys.add_all();
    return;
  }
  keys.add("_id");
  // Only the top-level key of each included path is recorded.
  for (const auto& [key, child] : included_.children) keys.add(key);
  for (const auto& [key, expr] : computed_) add_expression_reads(*expr, keys);
}

}  // namespace varnel::local
