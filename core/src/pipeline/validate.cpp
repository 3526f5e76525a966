/*
 * Condition, sort and pipeline checks shared by the planners, all of which report a refusal by
 * calling fail rather than returning it. check_value walks raw JSON, bounded by check_walk_depth,
 * refusing server-executed operators and empty logical groups, and inside pipelines also write
 * stages. The key-based checks instead go through logic::visit with KeyWalk, which hands each leaf
 * key of a condition, through its logical groups, to a callback that can end the walk early. Field
 * shapes are judged by the declared type of a path's root field.
 */
#include "pipeline/validate.h"

#include <string>

#include "error.h"
#include "logic.h"
#include "pipeline/profile.h"
#include "pipeline/util.h"

namespace varnel::pipeline {

namespace {

const Json::object_t* as_object(const Json& value) {
  return value.is_object() ? &value.get_ref<const Json::object_t&>() : nullptr;
}

bool is_rejected_operator(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

bool is_write_stage(std::string_view key) {
  return key == "$merge" || key == "$out";
}

void refuse_write_stage(std::string_view key) {
  if (is_write_stage(key)) {
    fail("聚合阶段 {}（写副作用）被拒绝：不允许在查询/聚合中写落盘", {key});
  }
}

// The walk of validate_condition; inside pipeline stages it also refuses
// write stages wherever they are nested. Every operator it looks for begins
// with "$", so other keys are only descended into; a scalar holds nothing to
// check and only counts for the depth.
void check_value(const Json& value, std::size_t depth, bool in_pipeline) {
  // A condition starts at depth 0 and a stage's content at depth 1, so content gets one level less
  // before failing.
  check_walk_depth(depth);
  auto descend = [&](const Json& v) {
    if (v.is_structured()) {
      check_value(v, depth + 1, in_pipeline);
    } else {
      // A scalar is not walked but still counts one level deeper, so a scalar just past the limit
      // fails too.
      check_walk_depth(depth + 1);
    }
  };
  if (value.is_array()) {
    for (const auto& v : value) descend(v);
    return;
  }
  const auto* obj = as_object(value);
  if (obj == nullptr) return;
  for (const auto& [key, v] : *obj) {
    if (key.starts_with('$')) {
      // Checked on every "$" key at any depth, so a write stage nested inside a sub-pipeline is
      // refused as well.
      if (in_pipeline) refuse_write_stage(key);
      if (is_rejected_operator(key)) {
        fail("条件包含被拒绝的操作符 {}（服务端执行类，命中拒绝名单）：请改用结构化条件", {key});
      }
      // Only an empty array is refused; a group whose value is not an array is just descended
      // into.
      if (logic::is_group(key) && v.is_array() && v.empty()) {
        fail("{} 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", {key});
      }
    }
    descend(v);
  }
}

// A root field the schema does not declare passes unchecked. "tags.0" on an array field "tags"
// fails whether or not t2q is set; under t2q an array field fails even undotted, and an object
// field fails dotted or not, the two cases differing only in the label and message passed on.
void check_field_shape(const schema::Schema& schema, const std::string& key, bool t2q) {
  auto type = root_field_type(schema, key);
  if (!type) return;
  bool dotted = key.find('.') != std::string::npos;
  if (*type == "array" && dotted) {
    fail(
        "数组字段索引路径 \"{}\" "
        "不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）",
        {key});
  }
  if (!t2q) return;
  if (*type == "array") {
    forbid_t2q_shape(true, "U1 数组字段条件",
                     format("数组字段 \"{}\" 不支持过滤条件（U1/D2）", {key}));
  } else if (*type == "object" && dotted) {
    forbid_t2q_shape(true, "U3 对象点号路径条件",
                     format("对象点号路径 \"{}\" 不支持过滤条件（U3/D2）", {key}));
  } else if (*type == "object") {
    forbid_t2q_shape(true, "U2 对象字段条件",
                     format("对象字段 \"{}\" 不支持过滤条件（U2/D2）", {key}));
  }
}

// Visits the keys of a condition in ascending order, going into its logical
// groups (one whose value is not an array is passed by) and, when `IntoNot`,
// into the value of "$not". `visit(key)` returns true to end the walk.
template <bool IntoNot, class Visit>
struct KeyWalk : PlannerWalk {
  // A malformed logical group is passed by rather than reported.
  static constexpr logic::Malformed kMalformed = logic::Malformed::Skip;
  static constexpr bool kIntoNot = IntoNot;
  const Visit& visit;

  // The callback's result is returned as is, so true ends the walk; non-leaf nodes (other) never
  // end it.
  bool leaf(const std::string& key, const Json&, logic::Scope) const { return visit(key); }
  bool other(const Json&, logic::Scope) const { return false; }
};

template <bool IntoNot, class Visit>
bool walk_keys(const Json& condition, const Visit& visit) {
  // The walk holds visit by reference, so it must not outlive this call.
  KeyWalk<IntoNot, Visit> walk{{}, visit};
  return logic::visit(condition, walk);
}

}  // namespace

void check_walk_depth(std::size_t depth) {
  // too_deep ignores its node, so a null Json is passed.
  if (depth > kMaxWalkDepth) PlannerWalk::too_deep(nullptr);
}

void PlannerWalk::too_deep(const Json&) {
  fail("条件嵌套深度超过上限 {} 层", {std::to_string(kMaxWalkDepth)});
}

bool has_relation_predicate(const schema::Schema& schema, const Json& condition) {
  return walk_keys<true>(condition,
                         [&](const std::string& key) { return schema.relations.contains(key); });
}

const std::string* find_relation_reference(const schema::Schema& schema, const Json& condition) {
  const std::string* found = nullptr;
  walk_keys<true>(condition, [&](const std::string& key) {
    // A dotted path through a relation such as "author.name" counts too; the pointer refers into
    // the condition and is valid only while the condition lives.
    if (schema.relations.contains(key) || relation_path_head(schema, key)) found = &key;
    return found != nullptr;
  });
  return found;
}

void validate_condition(const Json& condition) {
  check_value(condition, 0, false);
}

// A negated condition reads the same fields as the condition itself, so the
// walk goes into "$not" too.
void validate_condition_shape(const schema::Schema& schema, const Json& condition, bool t2q) {
  walk_keys<true>(condition, [&](const std::string& key) {
    // Operator keys and relation names are skipped; returning false keeps the walk going over
    // every key.
    if (!key.starts_with('$') && !schema.relations.contains(key)) {
      check_field_shape(schema, key, t2q);
    }
    return false;
  });
}

void validate_sort_shape(const schema::Schema& schema, const Json& sort, bool t2q) {
  const auto* obj = as_object(sort);
  if (obj == nullptr || !t2q) return;
  for (const auto& [key, v] : *obj) {
    // Undotted keys and keys that are relation names are skipped; an undeclared root field yields
    // nothing, which never equals "object", so it passes.
    if (key.find('.') == std::string::npos || schema.relations.contains(key)) continue;
    if (root_field_type(schema, key) == "object") {
      forbid_t2q_shape(true, "U4 对象点号路径排序",
                       format("对象点号路径 \"{}\" 不支持排序（U4/D2）", {key}));
    }
  }
}

void validate_pipeline_stages(const Json& stages) {
  if (!stages.is_array()) return;
  for (const auto& stage : stages) {
    // A stage that is an array has each element checked as content; a scalar stage is ignored.
    if (stage.is_array()) {
      for (const auto& e : stage) check_value(e, 1, true);
    } else if (const auto* obj = as_object(stage)) {
      for (const auto& [key, v] : *obj) {
        if (key.starts_with('$')) refuse_write_stage(key);
        check_value(v, 1, true);
      }
    }
  }
}

void collect_having_agg_refs(const Json& condition,
                             const std::function<bool(const std::string&)>& pred,
                             std::set<std::string>& refs) {
  // false keeps the walk out of "$not", so keys under a negation are never collected.
  walk_keys<false>(condition, [&](const std::string& key) {
    if (!key.starts_with('$') && pred(key)) refs.insert(key);
    return false;
  });
}

}  // namespace varnel::pipeline
