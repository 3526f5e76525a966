/*
 * Builds the "$lookup" stages that join selected relations and fill aggregate computes.
 * build_lookup resolves a relation's arguments from the caller's params, caps a text2query limit,
 * and validates the condition. It then assembles a sub-pipeline: the join match plus condition
 * plus owner and role row limits, then ordering and paging before or after the nested lookups,
 * then the projection. append_lookups walks the selected relations, recursing through build_lookup
 * with pc.deeper() and a count of paging relations above, and unwinds each to-one relation.
 * build_agg_stages gives each readable aggregate compute its own lookup under "_<name>" and
 * publishes all values in one "$addFields".
 */
#include "pipeline/lookup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "error.h"
#include "pipeline/profile.h"
#include "pipeline/projection.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "policy/access.h"
#include "policy/rbac.h"

namespace varnel::pipeline {

namespace {

// The relation arguments a lookup reads, borrowed from the caller's params.
struct RelArgs {
  const Json* condition = nullptr;
  const Json* sort = nullptr;
  const Json* skip = nullptr;
  const Json* limit = nullptr;
};

// A JSON null counts as absent, so an argument bound to null behaves like one never given.
const Json* present(const Json* v) {
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// rel_params maps each argument name to a reference resolved through param against `params`; a
// name not present, or a value resolving to null, leaves that pointer null.
RelArgs resolve_args(const Params& rel_params, const Json& params) {
  RelArgs args;
  auto lookup = [&](std::string_view key) -> const Json* {
    auto it = rel_params.find(key);
    return it == rel_params.end() ? nullptr : present(param(params, it->second));
  };
  // No arguments at all: every pointer stays null.
  if (rel_params.empty()) return args;
  args.condition = lookup("condition");
  args.sort = lookup("sort");
  args.skip = lookup("skip");
  args.limit = lookup("limit");
  return args;
}

// Under text2query a numeric relation limit is capped at 1000 and truncated
// toward zero; a fraction below the range of an integer stays a number.
Json capped_limit(const Json& limit) {
  constexpr std::int64_t kCap = 1000;
  // Integers are only capped, e.g. 2500 becomes 1000 and 40 stays 40.
  if (limit.is_number_unsigned()) return std::min<std::uint64_t>(limit.get<std::uint64_t>(), kCap);
  if (limit.is_number_integer()) return std::min<std::int64_t>(limit.get<std::int64_t>(), kCap);
  // Fractions are capped, then truncated toward zero: 12.9 becomes 12, -3.7 becomes -3.
  double v = std::trunc(std::min(limit.get<double>(), static_cast<double>(kCap)));
  constexpr double kLowest = -9223372036854775808.0;  // -2^63, exact
  // Only values within int64 range are converted, so the cast cannot overflow; something like
  // -1e30, or NaN which fails the comparison, is returned as a double.
  if (v >= kLowest) return static_cast<std::int64_t>(v);
  return v;
}

// The related documents are matched before any nested relation is joined,
// so a condition naming a relation of the target (a relation predicate, or
// a path through one) could only match nothing; it is refused instead.
void refuse_relation_references(std::string_view name, const schema::Schema& target,
                                const Json& condition) {
  // The returned key either names a relation of the target itself (a relation predicate) or starts
  // a path through one; the two cases only differ in the message.
  const std::string* key = find_relation_reference(target, condition);
  if (key == nullptr) return;
  if (target.relations.contains(*key)) {
    fail(
        "关系 \"{}\" 的 condition 不支持关系聚合谓词 \"{}\"（关系聚合谓词仅支持根级 "
        "condition；请改写为根级条件）",
        {name, *key});
  }
  fail(
      "关系 \"{}\" 的 condition 不支持关系路径 \"{}\"（条件先于嵌套关系的联接执行，只能引用 "
      "\"{}\" 自身的字段）",
      {name, *key, target.name});
}

// True when any sort key holds a dot, e.g. {"author.name": 1}; a missing or non-object sort gives
// false.
bool has_dotted_key(const Json* sort) {
  if (sort == nullptr || !sort->is_object()) return false;
  const auto& obj = sort->get_ref<const Json::object_t&>();
  return std::any_of(obj.begin(), obj.end(),
                     [](const auto& entry) { return entry.first.find('.') != std::string::npos; });
}

// emplace keeps the first entry for a repeated name, so a field listed both as selected and as a
// compute dependency appears once with 1.
Json lookup_projection(const RelAst& rel, const schema::Schema& target, const PlanContext& pc) {
  Json projection = Json::object();
  auto& obj = projection.get_ref<Json::object_t&>();
  obj.emplace("_id", 1);
  for (const auto& f : rel.fields) obj.emplace(f, 1);
  for (const auto& r : rel.relations) obj.emplace(r.name, 1);
  for (const auto& f : rel.fields) {
    const schema::ComputeDef* compute = target.find_compute(f);
    if (compute == nullptr || !compute->fn) continue;
    // A compute with a function needs its dependencies fetched even when they are not selected.
    for (const auto& dep : compute->depends) obj.emplace(dep, 1);
  }
  if (selection_needs_creator(target, rel.fields, rel.relations, pc)) obj.emplace("createdBy", 1);
  return projection;
}

// The accumulated value of an aggregate compute over the related documents
// gathered under `as`.
Json agg_value(std::string_view compute, std::string_view op, const std::string& as,
               std::string_view field) {
  // A missing or null gathered array becomes [], so "$size" never sees a non-array.
  auto gathered = [&] { return single("$ifNull", Json::array({field_ref(as), Json::array()})); };
  // e.g. as "_total" and field "amount" give "$_total.amount", the array of that field across the
  // related documents.
  std::string path = format("${}.{}", {as, field});
  if (op == "$count") return single("$size", gathered());
  if (op == "$sum") {
    // An empty relation sums to null, not 0.
    Json empty = single("$eq", Json::array({single("$size", gathered()), 0}));
    return single("$cond", Json::array({std::move(empty), nullptr, single("$sum", path)}));
  }
  if (op == "$avg" || op == "$min" || op == "$max") return single(op, path);
  fail("计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {compute, op});
}

}  // namespace

std::string field_ref(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out += '$';
  out += path;
  return out;
}

Json lookup_stage(std::string_view as, std::string_view from, std::string_view var, Json let_value,
                  Json pipeline) {
  Json body = Json::object();
  auto& obj = body.get_ref<Json::object_t&>();
  // In key order, each at the end.
  obj.emplace_hint(obj.end(), "as", as);
  obj.emplace_hint(obj.end(), "from", from);
  obj.emplace_hint(obj.end(), "let", single(var, std::move(let_value)));
  obj.emplace_hint(obj.end(), "pipeline", std::move(pipeline));
  return single("$lookup", std::move(body));
}

Json unwind_stage(std::string_view name) {
  Json body = Json::object();
  auto& obj = body.get_ref<Json::object_t&>();
  obj.emplace("path", field_ref(name));
  obj.emplace("preserveNullAndEmptyArrays", true);
  return single("$unwind", std::move(body));
}

// For an array local field any non-array value becomes [], since "$in" needs an array operand; a
// scalar field that is missing binds null.
Json rel_let_expr(std::string_view local_field, bool array) {
  std::string ref = field_ref(local_field);
  if (!array) return single("$ifNull", Json::array({std::move(ref), nullptr}));
  Json test = single("$isArray", ref);
  return single("$cond", Json::array({std::move(test), std::move(ref), Json::array()}));
}

Json rel_match_expr(std::string_view foreign_field, std::string_view var, bool array) {
  std::string v;
  v.reserve(var.size() + 2);
  // "$$" refers to the lookup's let variable, e.g. var "rel_authorId" gives "$$rel_authorId".
  v += "$$";
  v += var;
  Json cmp = single(array ? "$in" : "$eq", Json::array({field_ref(foreign_field), std::move(v)}));
  return single("$expr", std::move(cmp));
}

bool is_array_local_field(const schema::Schema& schema, std::string_view field) {
  auto it = schema.fields.find(field);
  return it != schema.fields.end() && it->second.type == "array";
}

void push_row_conditions(Json& conditions, const schema::Schema& target, const PlanContext& pc) {
  if (pc.ctx == nullptr) return;  // neither applies without a caller
  // The owner condition is pushed before the role row condition; both join the same "$and".
  auto owner =
      policy::merge_owner_condition(policy::settings(pc.registry).role_rules, target, pc.ctx, {});
  if (owner) conditions.push_back(std::move(*owner));
  auto row = policy::row_condition(pc.registry, target, pc.ctx, policy::Action::Read);
  if (row) conditions.push_back(std::move(*row));
}

Json match_all(Json conditions) {
  auto& items = conditions.get_ref<Json::array_t&>();
  // Several conditions are wrapped in "$and"; a single one is used as it stands.
  if (items.size() != 1) return single("$match", single("$and", std::move(conditions)));
  Json only = std::move(items.front());
  // Emptied, the array is freed without the work list a destructor builds
  // for a non-empty one.
  items.clear();
  return single("$match", std::move(only));
}

void ensure_related_readable(const PlanContext& pc, const schema::Schema& source,
                             std::string_view relation, const schema::Schema& target,
                             std::string_view field) {
  if (pc.ctx == nullptr) return;
  // The field is checked before the relation, so an unreadable field fails with kNoAccess even
  // when the relation check would also fail.
  if (!field.empty() && !policy::is_field_readable_overlay(pc.registry, target, pc.ctx, field)) {
    fail(policy::kNoAccess);
  }
  policy::ensure_read_relation(pc.registry, source, relation, target, pc.ctx);
}

Json build_lookup(std::string_view name, const RelAst& rel, const Json& params,
                  const schema::RelationDef& def, const schema::Schema& target,
                  const schema::Schema& parent, std::size_t paged, const PlanContext& pc) {
  const std::string& local = def.localField;
  // The join variable is named after the local field, e.g. "rel_authorId".
  std::string var = format("rel_{}", {local});

  RelArgs args = resolve_args(rel.params, params);
  Json t2q_limit;
  // t2q_limit owns the capped value that args.limit now points to, so it must live until the
  // ordering stages are appended.
  if (pc.t2q && args.limit != nullptr && args.limit->is_number()) {
    t2q_limit = capped_limit(*args.limit);
    args.limit = &t2q_limit;
  }
  // Either skip or limit makes this relation a paging one; ensure_relation_nesting checks it
  // against depth and the paging relations above, and nested relations see one more.
  const bool paging = args.skip != nullptr || args.limit != nullptr;
  ensure_relation_nesting(pc.t2q, pc.depth, paged, paging);
  const std::size_t child_paged = paging ? paged + 1 : paged;

  // Whether the join uses "$eq" or "$in" depends on the parent's local field type.
  const bool array = is_array_local_field(parent, local);
  Json conditions = Json::array();
  conditions.push_back(rel_match_expr(def.foreignField, var, array));
  if (args.condition != nullptr) {
    validate_condition(*args.condition);
    validate_condition_shape(target, *args.condition, pc.t2q);
    refuse_relation_references(name, target, *args.condition);
    conditions.push_back(*args.condition);
  }
  push_row_conditions(conditions, target, pc);

  Json sub = Json::array();
  sub.push_back(match_all(std::move(conditions)));
  if (args.sort != nullptr) validate_sort_shape(target, *args.sort, pc.t2q);
  // A sort on a nested relation's field must see the joined data.
  const bool order_last = has_dotted_key(args.sort);
  // Without a dotted sort key, ordering and paging run before the nested lookups, so those only
  // join the documents kept.
  if (!order_last) append_order(sub, args.sort, args.skip, args.limit);
  append_lookups(rel.relations, target, params, child_paged, pc.deeper(), sub);
  if (order_last) append_order(sub, args.sort, args.skip, args.limit);
  // With no fields selected no projection is added, and the related documents keep all their
  // fields.
  if (!rel.fields.empty()) sub.push_back(single("$project", lookup_projection(rel, target, pc)));

  return lookup_stage(name, target.collection, var, rel_let_expr(local, array), std::move(sub));
}

void append_lookups(const Relations& relations, const schema::Schema& parent, const Json& params,
                    std::size_t paged, const PlanContext& pc, Json& stages) {
  for (const auto& [name, rel] : relations) {
    auto it = parent.relations.find(name);
    // An undeclared relation name fails rather than being skipped.
    if (it == parent.relations.end()) {
      fail("关系 \"{}\" 未在 schema \"{}\" 中定义", {name, parent.name});
    }
    const schema::RelationDef& def = it->second;
    const schema::Schema& target = pc.registry.get(def.model);
    stages.push_back(build_lookup(name, rel, params, def, target, parent, paged, pc));
    // Only a to-one relation is unwound; a to-many relation stays an array.
    if (def.type == "one") stages.push_back(unwind_stage(name));
  }
}

void build_agg_stages(const schema::Schema& schema, const PlanContext& pc,
                      std::span<const std::string_view> selected, Json& stages) {
  if (selected.empty()) return;
  std::optional<policy::Names> readable;
  // The readable set is computed once per call and only with a context; without one every selected
  // aggregate compute is built.
  if (pc.ctx != nullptr) {
    readable = policy::overlay_readable_fields(
        pc.registry, schema.name, pc.ctx,
        policy::get_readable_computes(policy::settings(pc.registry).role_rules, schema, pc.ctx));
  }
  Json values = Json::object();
  for (const auto& [name, compute] : schema.computes) {
    if (!compute.agg || std::find(selected.begin(), selected.end(), name) == selected.end()) {
      continue;
    }
    // An unreadable compute is skipped silently rather than failing the query.
    if (readable && !readable->contains(name)) continue;
    const Json& agg = *compute.agg;
    if (!agg.is_object() || agg.empty()) {
      fail("计算列 \"{}\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）", {name});
    }
    // Only the first entry of the agg object is used, e.g. {"$sum": "orders.total"} gives op
    // "$sum", relation "orders", field "total"; {"$count": "orders"} has no dot and leaves the
    // field empty.
    const auto& [op, path_value] = *agg.get_ref<const Json::object_t&>().begin();
    std::string_view path =
        path_value.is_string() ? std::string_view(path_value.get_ref<const std::string&>()) : "";
    std::size_t dot = path.find('.');
    std::string_view relation = path.substr(0, dot);
    std::string_view field = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    auto rel_it = schema.relations.find(relation);
    if (rel_it == schema.relations.end()) {
      fail("计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义", {name, relation});
    }
    const schema::RelationDef& def = rel_it->second;
    const schema::Schema& target = pc.registry.get(def.model);
    ensure_related_readable(pc, schema, relation, target, field);
    // What is aggregated is read on every document, whoever created it.
    policy::ensure_aggregate_relation(pc.registry, schema, pc.ctx, relation);
    if (!field.empty()) policy::ensure_aggregate_field(pc.registry, target, pc.ctx, field);

    // Each compute gathers into its own "_<name>" field, e.g. "_total"; the variable "aggv" is
    // reused since each lookup has its own let scope.
    std::string as = format("_{}", {name});
    const bool array = is_array_local_field(schema, def.localField);
    Json conditions = Json::array();
    conditions.push_back(rel_match_expr(def.foreignField, "aggv", array));
    push_row_conditions(conditions, target, pc);
    Json sub = Json::array();
    sub.push_back(match_all(std::move(conditions)));
    Json value = agg_value(name, op, as, field);
    stages.push_back(lookup_stage(as, target.collection, "aggv",
                                  rel_let_expr(def.localField, array), std::move(sub)));
    values.get_ref<Json::object_t&>().emplace(name, std::move(value));
  }
  // The "$addFields" stage is added only when at least one compute produced a value.
  if (!values.empty()) stages.push_back(single("$addFields", std::move(values)));
}

}  // namespace varnel::pipeline
