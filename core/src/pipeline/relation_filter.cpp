/*
 * Turns relation predicates inside a query condition into lookup stages plus existence tests. plan
 * first checks, with a read-only pass, whether the condition names a relation, a "$not" or a
 * relation path at all. If it does, Rewrite walks it, and for each relation key build_pred parses
 * the value in one of three forms: the main form with filter/agg/having, a "$"-keyed shorthand, or
 * a plain filter meaning at least one matching row. Each parsed RelPredicate is appended, and an
 * "$exists" test on "<as>.0" takes its place. With a caller context every read is checked. Then
 * predicate_stage builds one lookup per predicate whose sub-pipeline joins, filters, groups and
 * applies the having test; conditions through a relation of the target become nested lookups
 * inside it.
 */
#include "pipeline/relation_filter.h"

#include <algorithm>
#include <set>

#include "error.h"
#include "logic.h"
#include "markers.h"
#include "pipeline/lookup.h"
#include "pipeline/profile.h"
#include "pipeline/relation_filter_internal.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "policy/access.h"
#include "policy/rbac.h"

namespace varnel::pipeline::relation_filter {

namespace {

bool is_comparison(std::string_view key) {
  return key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte" || key == "$eq" ||
         key == "$ne";
}

bool is_shorthand_agg(std::string_view key) {
  return key == "$exists" || key == "$count" || key == "$sum" || key == "$avg" || key == "$min" ||
         key == "$max";
}

// Valid only for an object value; every caller has checked the type first.
const Json::object_t& obj_of(const Json& v) {
  return v.get_ref<const Json::object_t&>();
}

[[noreturn]] void refuse_non_array(const std::string& key) {
  fail("{} 需要数组", {key});
}

struct PredValue {
  std::string op;  // the comparison operator
  Json value;
  // Absent when the "$of" key was not given, which only "$count" allows.
  std::optional<std::string> of;
};

// {"$of": field, <comparison>: value} of a shorthand aggregate.
PredValue parse_pred_value(const Json& value, bool of_required, std::string_view name,
                           std::string_view op) {
  // Example: {"$of": "amount", "$gte": 100} gives of "amount", op "$gte", value 100. A second
  // comparison, any other key, a missing operator, or a missing "$of" when `of_required` all fail.
  if (!value.is_object()) fail("关系聚合谓词 \"{}\" 的 {} 值必须是对象", {name, op});
  PredValue out;
  for (const auto& [key, v] : obj_of(value)) {
    if (key == "$of") {
      if (!v.is_string()) fail("关系聚合谓词 \"{}\" 的 $of 必须是字段名", {name});
      out.of = v.get<std::string>();
    } else if (is_comparison(key)) {
      if (!out.op.empty()) {
        fail("关系聚合谓词 \"{}\" 的 {} 仅允许一个比较算子（多谓词请用主形式 having）", {name, op});
      }
      out.op = key;
      out.value = v;
    } else {
      fail("关系聚合谓词 \"{}\" 的 {} 不支持的键 \"{}\"（仅 $of ＋ 一个比较算子）",
           {name, op, key});
    }
  }
  if (of_required && !out.of) fail("关系聚合谓词 \"{}\" 的 {} 必须带 $of 字段", {name, op});
  if (out.op.empty()) {
    fail("关系聚合谓词 \"{}\" 的 {} 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）", {name, op});
  }
  return out;
}

// A field a predicate's filter tests on its target model: declared, not a
// relation, and of a shape the profile accepts.
void validate_pred_field(const schema::Schema& schema, std::string_view name, std::string_view path,
                         bool t2q) {
  // `top` is the first path segment, and `dotted` tells whether more followed: "meta.tag" gives
  // top "meta", dotted true.
  std::string_view top = path.substr(0, path.find('.'));
  const bool dotted = top.size() != path.size();
  if (schema.relations.contains(top)) {
    fail("关系聚合谓词 \"{}\" 字段 \"{}\" 引用了关系 \"{}\"（一级关系谓词内不支持嵌套关系下钻）",
         {name, path, top});
  }
  auto it = schema.fields.find(top);
  if (it == schema.fields.end())
    fail("关系聚合谓词 \"{}\" 引用了 schema 外字段 \"{}\"", {name, path});
  const std::string& type = it->second.type;
  // A dotted path into an array field is refused under every profile; array and object fields as
  // such are refused only under text2query below.
  if (type == "array" && dotted) {
    fail(
        "关系聚合谓词 \"{}\" 字段 \"{}\" "
        "是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）",
        {name, path});
  }
  if (!t2q) return;
  if (type == "array") {
    forbid_t2q_shape(true, "U1 数组字段条件",
                     format("关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2）", {name, path}));
  } else if (type == "object" && dotted) {
    forbid_t2q_shape(
        true, "U3 对象点号路径条件",
        format("关系聚合谓词 \"{}\" 字段 \"{}\" 是对象点号路径（U3/D2）", {name, path}));
  } else if (type == "object") {
    forbid_t2q_shape(true, "U2 对象字段条件",
                     format("关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2）", {name, path}));
  }
}

// The field a shorthand aggregate reads: a declared scalar field.
void validate_scalar_field(const schema::Schema& schema, std::string_view name,
                           std::string_view field) {
  // A key naming a relation itself is refused first. A path through a relation, such as
  // "author.name", is not a relation key and is caught by the dot check next.
  if (schema.relations.contains(field)) {
    fail(
        "关系聚合谓词 \"{}\" 引用了关系字段 \"{}\"（仅支持一级关系的标量字段；二级路径首批不支持）",
        {name, field});
  }
  if (field.find('.') != std::string_view::npos) {
    fail("关系聚合谓词 \"{}\" 字段 \"{}\" 不可为点号路径（仅支持标量字段）", {name, field});
  }
  auto it = schema.fields.find(field);
  if (it == schema.fields.end())
    fail("关系聚合谓词 \"{}\" 引用了 schema 外字段 \"{}\"", {name, field});
  if (it->second.type == "array") {
    fail("关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2：仅支持标量域）", {name, field});
  }
  if (it->second.type == "object") {
    fail("关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2：仅支持标量域）", {name, field});
  }
}

void add_nested(const PlanContext& pc, std::string_view name, const std::string& key,
                std::string_view relation, const schema::RelationDef& def, const Json& value,
                std::vector<NestedRelFilter>& nested, bool in_or) {
  // Under text2query, forbid_t2q_shape fails here, so nothing below runs for that profile.
  if (pc.t2q) {
    forbid_t2q_shape(true, "8c-2 嵌套关系路径",
                     format("关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（8c-2）", {name, key}));
  }
  // Nested relation paths under "$or"/"$nor" (scope.under_or) are refused, because they are merged
  // into one AND filter per relation below.
  if (in_or) {
    fail(
        "关系聚合谓词 \"{}\" 字段 \"{}\" "
        "是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）",
        {name, key});
  }
  // `relation` is the key's first segment, so equal length means the key names the relation
  // without a field.
  if (relation.size() == key.size()) {
    fail("关系聚合谓词 \"{}\" 字段 \"{}\" 是关系引用（须写成 关系名.字段 形式，如 \"{}.<字段>\"）",
         {name, key, key});
  }
  // Example: key "author.name" on relation "author" gives rest "name".
  std::string_view rest = std::string_view(key).substr(relation.size() + 1);
  const schema::Schema& nested_model = pc.registry.get(def.model);
  // A relation as the first segment of `rest` would be a third level, which is refused.
  if (nested_model.relations.contains(rest.substr(0, rest.find('.')))) {
    fail("关系聚合谓词 \"{}\" 字段 \"{}\" 是三级关系路径（本轮仅支持一层嵌套关系下钻）",
         {name, key});
  }
  // The profile flag is false because text2query has already failed above.
  validate_pred_field(nested_model, name, rest, false);
  Json condition = single(rest, value);
  // Conditions on one nested relation share a single entry: "author.name" and then "author.age"
  // end as one filter {"$and": [{"name": …}, {"age": …}]} through merge_and. The lookup name is
  // assigned later by build_pred.
  auto it = std::find_if(nested.begin(), nested.end(),
                         [&](const NestedRelFilter& n) { return n.relation == relation; });
  if (it == nested.end()) {
    nested.push_back(NestedRelFilter{std::string(relation),
                                     {},
                                     def.model,
                                     def.localField,
                                     def.foreignField,
                                     std::move(condition)});
  } else {
    it->filter = merge_and(std::move(it->filter), std::move(condition));
  }
}

// The filter on a predicate's target model: its own fields stay, conditions
// through a relation of the target move to `nested`. Only field conditions
// and logical groups are accepted.
struct PredicateFilter : PlannerWalk {
  static constexpr logic::Malformed kMalformed = logic::Malformed::Refuse;
  const schema::Schema& target;
  const PlanContext& pc;
  std::string_view name;
  std::vector<NestedRelFilter>& nested;

  [[noreturn]] void refuse_malformed(const std::string& key) const {
    fail("关系聚合谓词 \"{}\" 的 filter 中 {} 需要数组", {name, key});
  }
  void leaf(const std::string& key, const Json& value, Json::object_t& out,
            logic::Scope scope) const {
    // Any "$" key that reaches a leaf is refused, so only field conditions are kept.
    if (key.starts_with('$')) {
      fail("关系聚合谓词 \"{}\" 的 filter 不支持操作符 \"{}\"（仅字段条件）", {name, key});
    }
    // The first segment decides the route. A relation of the target sends the condition to
    // `nested`; otherwise the key is a field path of the target, which is validated and kept.
    auto it = target.relations.find(std::string_view(key).substr(0, key.find('.')));
    if (it != target.relations.end()) {
      add_nested(pc, name, key, it->first, it->second, value, nested, scope.under_or);
    } else {
      validate_pred_field(target, name, key, pc.t2q);
      out.emplace(key, value);
    }
  }
  [[noreturn]] Json other(const Json&, logic::Scope) const {
    fail("关系聚合谓词 \"{}\" 的 filter 必须是对象", {name});
  }
};

Json parse_filter(const schema::Schema& target, const PlanContext& pc, std::string_view name,
                  const Json& filter, std::vector<NestedRelFilter>& nested) {
  PredicateFilter walk{{}, target, pc, name, nested};
  return logic::map(filter, walk);
}

// The filter for `name`, dropped when it keeps nothing.
std::optional<Json> non_empty_filter(const schema::Schema& target, const PlanContext& pc,
                                     std::string_view name, const Json& filter,
                                     std::vector<NestedRelFilter>& nested) {
  Json parsed = parse_filter(target, pc, name, filter, nested);
  // Example: a filter whose only key is "author.name" moves that condition to `nested` and leaves
  // {}. The empty filter is dropped, while the nested entry stays.
  if (parsed.is_object() && parsed.empty()) return std::nullopt;
  return parsed;
}

// The main form: {"filter", "agg", "having"}.
void parse_main_form(const schema::Schema& target, const PlanContext& pc, std::string_view name,
                     const Json& value, RelPredicate& pred) {
  for (const auto& [key, v] : obj_of(value)) {
    // Unknown keys are refused before any part is parsed.
    if (key != "filter" && key != "agg" && key != "having") {
      fail("关系聚合谓词 \"{}\" 主形式仅支持 filter/agg/having，收到 \"{}\"", {name, key});
    }
  }
  const Json* having = find_key(value, "having");
  if (having == nullptr || having->is_null())
    fail("关系聚合谓词 \"{}\" 主形式必须提供 having", {name});
  if (!having->is_object()) fail("关系聚合谓词 \"{}\" 的 having 必须是条件对象", {name});
  const Json* filter = find_key(value, "filter");
  if (filter != nullptr && !filter->is_null()) {
    pred.filter = non_empty_filter(target, pc, name, *filter, pred.nested);
  }
  const Json* agg = find_key(value, "agg");
  if (agg == nullptr || agg->is_null()) {
    fail("关系聚合谓词 \"{}\" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）", {name});
  }
  group::Grouping grouping;
  // Errors from the grouping parser are re-raised with the predicate's name in front of their
  // message.
  try {
    grouping = group::parse_parts(target, nullptr, agg, pc);
  } catch (const CoreError& e) {
    fail("关系聚合谓词 \"{}\" 的 agg 非法: {}", {name, e.message()});
  }
  try {
    group::validate_having(grouping, *having);
  } catch (const CoreError& e) {
    fail("关系聚合谓词 \"{}\" 的 having 非法: {}", {name, e.message()});
  }
  // Only aggregates that having refers to are kept, in the grouping's order, and a having that
  // names none fails.
  std::set<std::string> refs;
  collect_having_agg_refs(
      *having, [&](const std::string& key) { return grouping.find_agg(key) != nullptr; }, refs);
  if (refs.empty()) fail("关系聚合谓词 \"{}\" 的 having 未引用任何 agg 别名", {name});
  pred.aggregates.reserve(refs.size());
  for (auto& [alias, def] : grouping.aggs) {
    if (refs.contains(alias)) pred.aggregates.emplace_back(alias, std::move(def));
  }
  pred.having = *having;
}

// The shorthand form: an optional "$filter" and exactly one aggregate test.
void parse_shorthand(const schema::Schema& target, const PlanContext& pc, std::string_view name,
                     const Json& value, RelPredicate& pred) {
  const std::string* agg_key = nullptr;
  std::size_t aggs = 0;
  // "$filter" is skipped. Every other key must be one of the six shorthand aggregates and is
  // counted, so `agg_key` points at the single aggregate once the count check passes.
  for (const auto& [key, v] : obj_of(value)) {
    if (key == "$filter") continue;
    if (!is_shorthand_agg(key)) {
      fail("关系聚合谓词 \"{}\" 简写形式不支持的键 \"{}\"（仅 $filter ＋ 恰好一个聚合谓词）",
           {name, key});
    }
    agg_key = &key;
    ++aggs;
  }
  // Both {"$count": …, "$sum": …} and an object holding only "$filter" fail here.
  if (aggs != 1) {
    fail(
        "关系聚合谓词 \"{}\" "
        "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 "
        "having）",
        {name});
  }
  if (const Json* filter = find_key(value, "$filter")) {
    pred.filter = non_empty_filter(target, pc, name, *filter, pred.nested);
  }
  const std::string& op = *agg_key;
  const Json& v = obj_of(value).find(op)->second;
  // "$exists": true becomes count n > 0. false keeps the same test and flips `negated`, so inside
  // a "$not" it flips back to a plain existence test.
  if (op == "$exists") {
    if (!v.is_boolean()) fail("关系聚合谓词 \"{}\" 的 $exists 必须是布尔", {name});
    pred.aggregates.emplace_back("n", group::AggDef{"$count", std::nullopt});
    pred.having = cond_obj("n", "$gt", 0);
    if (!v.get<bool>()) pred.negated = !pred.negated;
    return;
  }
  // Only "$count" may omit "$of". Example: {"$sum": {"$of": "amount", "$gte": 100}} gives
  // aggregate "v" summing "amount" and having {"v": {"$gte": 100}}.
  const bool count = op == "$count";
  PredValue parsed = parse_pred_value(v, !count, name, op);
  if (parsed.of) validate_scalar_field(target, name, *parsed.of);
  std::string alias = count ? "n" : "v";
  pred.having = cond_obj(alias, parsed.op, std::move(parsed.value));
  pred.aggregates.emplace_back(std::move(alias), group::AggDef{op, std::move(parsed.of)});
}

bool is_shorthand(const Json& value) {
  const auto& obj = obj_of(value);
  // An empty object counts as shorthand and then fails for lacking an aggregate. Any "$" key
  // selects this form, so a mix like {"$count": …, "filter": …} fails there on "filter".
  return obj.empty() || std::any_of(obj.begin(), obj.end(),
                                    [](const auto& e) { return e.first.starts_with('$'); });
}

bool is_main_form(const Json& value) {
  return find_key(value, "filter") != nullptr || find_key(value, "agg") != nullptr ||
         find_key(value, "having") != nullptr;
}

// Parses the predicate on the relation `name` and appends it to `preds`.
void build_pred(const schema::Schema& schema, const PlanContext& pc, std::string_view name,
                const Json& value, bool negated, std::vector<RelPredicate>& preds) {
  auto rel = schema.relations.find(name);
  if (rel == schema.relations.end()) {
    fail("关系 \"{}\" 未在 schema \"{}\" 中定义", {name, schema.name});
  }
  const schema::RelationDef& def = rel->second;
  const schema::Schema& target = pc.registry.get(def.model);
  if (!value.is_object()) {
    fail("关系聚合谓词 \"{}\" 必须是对象（主形式 filter/agg/having 或简写形式）", {name});
  }
  RelPredicate pred;
  pred.relation = std::string(name);
  pred.model = def.model;
  pred.local_field = def.localField;
  pred.foreign_field = def.foreignField;
  pred.negated = negated;
  if (is_shorthand(value)) {
    parse_shorthand(target, pc, name, value, pred);
  } else if (is_main_form(value)) {
    parse_main_form(target, pc, name, value, pred);
  } else {
    // Plain-filter form: the value filters the target and means at least one matching row (count n
    // > 0). A filter left empty fails, including one whose keys all moved into nested relations.
    Json filter = parse_filter(target, pc, name, value, pred.nested);
    if (filter.empty()) fail("关系聚合谓词 \"{}\" 的条件对象不能为空", {name});
    pred.filter = std::move(filter);
    pred.aggregates.emplace_back("n", group::AggDef{"$count", std::nullopt});
    pred.having = cond_obj("n", "$gt", 0);
  }
  // Lookup names come from positions. Nested entries use their index within this predicate, and
  // the predicate uses its index in `preds`, read before the push.
  for (std::size_t j = 0; j < pred.nested.size(); ++j) {
    pred.nested[j].as = markers::nested_relation_as(j, pred.nested[j].relation);
  }
  pred.as = markers::relation_predicate_as(preds.size(), name);
  preds.push_back(std::move(pred));
}

// Whether the condition has anything to rewrite: a relation key, a "$not"
// or a dotted path through a relation. Most conditions have none and are
// then left untouched, uncopied. A logical group that is not an array is
// refused here, as rewriting would.
struct NeedsRewrite : PlannerWalk {
  static constexpr logic::Malformed kMalformed = logic::Malformed::Refuse;
  static constexpr bool kIntoNot = false;
  const schema::Schema& schema;

  [[noreturn]] static void refuse_malformed(const std::string& key) { refuse_non_array(key); }
  bool leaf(const std::string& key, const Json&, logic::Scope) const {
    // A "$not" key counts by itself, since Rewrite handles it as a wrapper around a relation
    // predicate.
    return key == "$not" || schema.relations.contains(key) || relation_path_head(schema, key);
  }
  bool other(const Json& node, logic::Scope scope) {
    // An array inside the condition is searched element by element, one scope deeper.
    if (!node.is_array()) return false;
    return std::any_of(node.begin(), node.end(),
                       [&](const Json& e) { return logic::visit(e, *this, scope.deeper()); });
  }
};

// The condition with each relation predicate replaced by the existence test
// of its lookup, the predicate appended to `preds`.
struct Rewrite : PlannerWalk {
  static constexpr logic::Malformed kMalformed = logic::Malformed::Refuse;
  const schema::Schema& schema;
  const PlanContext& pc;
  std::vector<RelPredicate>& preds;

  [[noreturn]] static void refuse_malformed(const std::string& key) { refuse_non_array(key); }
  void leaf(const std::string& key, const Json& value, Json::object_t& out, logic::Scope);
  Json other(const Json& node, logic::Scope scope);
};

void Rewrite::leaf(const std::string& key, const Json& value, Json::object_t& out, logic::Scope) {
  auto replace_with_proxy = [&] {
    // preds.back() is the predicate that build_pred has just appended. The key "<as>.0" names the
    // first element of that lookup's output, which exists only when some group passed the having
    // test. The negated test {"$exists": false} makes the predicate an anti-join.
    const RelPredicate& p = preds.back();
    std::string proxy;
    proxy.reserve(p.as.size() + 2);
    proxy += p.as;
    proxy += ".0";
    out.emplace(std::move(proxy), proxy_cond(p.negated));
  };
  if (key == "$not") {
    // "$not" must wrap an object with exactly one key, and that key must be a relation of
    // `schema`.
    if (!value.is_object()) fail("$not 需要对象（仅支持包裹单个关系聚合谓词）");
    if (value.size() != 1) fail("$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）");
    const auto& [inner, pred] = *obj_of(value).begin();
    if (!schema.relations.contains(inner)) {
      fail("$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"{}\"", {inner});
    }
    build_pred(schema, pc, inner, pred, true, preds);
    replace_with_proxy();
  } else if (schema.relations.contains(key)) {
    build_pred(schema, pc, key, value, false, preds);
    replace_with_proxy();
  } else if (relation_path_head(schema, key)) {
    // A dotted key whose head is a relation, such as "author.name", is refused at this level; such
    // paths are accepted only inside a predicate's filter.
    fail("二级关系路径 \"{}\" 首批不支持（关系聚合谓词仅支持一级关系）", {key});
  } else {
    out.emplace(key, value);
  }
}

// An array met where a condition stands is rewritten element by element;
// any other value is kept.
Json Rewrite::other(const Json& node, logic::Scope scope) {
  if (!node.is_array()) return node;
  Json out = Json::array();
  for (const auto& e : node) out.push_back(logic::map(e, *this, scope.deeper()));
  return out;
}

// Every key of the filter, through its logical groups, must be readable.
struct ReadableFilter : PlannerWalk {
  static constexpr logic::Malformed kMalformed = logic::Malformed::Skip;
  static constexpr bool kIntoNot = false;
  const PlanContext& pc;
  const schema::Schema& schema;

  bool leaf(const std::string& key, const Json&, logic::Scope) const {
    // Any unreadable key fails with the no-access error. The result is always false, since the
    // walk is run only for this check.
    if (!policy::is_field_readable_overlay(pc.registry, schema, pc.ctx, key))
      fail(policy::kNoAccess);
    return false;
  }
  static bool other(const Json&, logic::Scope) { return false; }
};

// With a context, every field the filter names must be readable by it.
void check_filter_readable(const PlanContext& pc, const schema::Schema& schema,
                           const Json& filter) {
  // Without a caller context no field rule applies.
  if (pc.ctx == nullptr) return;
  ReadableFilter walk{{}, pc, schema};
  logic::visit(filter, walk);
}

// Everything the predicates read must be readable by the caller; checked
// before any stage is built. Called with a context.
void check_predicates_readable(const PlanContext& pc, const schema::Schema& schema,
                               const std::vector<RelPredicate>& preds) {
  const auto& rules = policy::settings(pc.registry).role_rules;
  for (const auto& p : preds) {
    // The target's filter and aggregate fields are checked against the target. Each nested
    // relation is checked against the target's relation rules, and its filter against the nested
    // model.
    const schema::Schema& target = pc.registry.get(p.model);
    if (p.filter) check_filter_readable(pc, target, *p.filter);
    for (const auto& n : p.nested) {
      if (!policy::is_relation_readable(rules, target, pc.ctx, n.relation)) fail(policy::kNoAccess);
      check_filter_readable(pc, pc.registry.get(n.model), n.filter);
    }
    for (const auto& [alias, def] : p.aggregates) {
      if (def.field &&
          !policy::is_field_readable_overlay(pc.registry, target, pc.ctx, *def.field)) {
        fail(policy::kNoAccess);
      }
    }
    // Last, the relation from `schema` to the target is itself checked.
    policy::ensure_test_relation(pc.registry, schema, p.relation, target, pc.ctx);
  }
}

// A nested relation's filter with each field key prefixed.
struct PrefixedFilter : PlannerWalk {
  static constexpr logic::Malformed kMalformed = logic::Malformed::Refuse;
  std::string_view prefix;

  [[noreturn]] static void refuse_malformed(const std::string& key) {
    fail("嵌套关系过滤中 {} 需要数组", {key});
  }
  void leaf(const std::string& key, const Json& value, Json::object_t& out, logic::Scope) const {
    // Keys starting with "$" are copied unprefixed. Field keys get the prefix, so "name" under
    // "<as>." becomes "<as>.name".
    if (key.starts_with('$')) {
      out.emplace(key, value);
      return;
    }
    std::string k;
    k.reserve(prefix.size() + key.size());
    k += prefix;
    k += key;
    out.emplace(std::move(k), value);
  }
  static Json other(const Json& node, logic::Scope) { return node; }
};

Json nested_lookup(const NestedRelFilter& n, const schema::Schema& target, const PlanContext& pc) {
  const schema::Schema& model = pc.registry.get(n.model);
  const bool array = is_array_local_field(target, n.local_field);
  // The "nrel_" prefix differs from the "rel_" prefix used by predicate_stage, so the inner let
  // variable never takes the outer one's name.
  std::string var = format("nrel_{}", {n.local_field});
  Json conditions = Json::array();
  conditions.push_back(rel_match_expr(n.foreign_field, var, array));
  // The sub-pipeline only joins and applies the model's row conditions; the nested filter is
  // tested by the outer match on the "<as>." paths.
  push_row_conditions(conditions, model, pc);
  Json sub = Json::array();
  sub.push_back(match_all(std::move(conditions)));
  return lookup_stage(n.as, model.collection, var, rel_let_expr(n.local_field, array),
                      std::move(sub));
}

// The lookup of the predicate; its filter and having test move into it.
Json predicate_stage(RelPredicate& p, const schema::Schema& schema, const PlanContext& pc) {
  const schema::Schema& target = pc.registry.get(p.model);
  const bool array = is_array_local_field(schema, p.local_field);
  std::string var = format("rel_{}", {p.local_field});
  Json conditions = Json::array();
  conditions.push_back(rel_match_expr(p.foreign_field, var, array));
  // The filter is moved out, as is having below, so plan must run its readability checks before
  // this call.
  if (p.filter) conditions.push_back(std::move(*p.filter));
  Json sub = Json::array();
  // Each nested lookup is pushed ahead of the single match built below, because that match reads
  // the lookup's output through the prefixed filter.
  for (const auto& n : p.nested) {
    sub.push_back(nested_lookup(n, target, pc));
    conditions.push_back(prefix_filter(n.filter, format("{}.", {n.as})));
  }
  push_row_conditions(conditions, target, pc);
  sub.push_back(match_all(std::move(conditions)));
  Json group = Json::object();
  auto& g = group.get_ref<Json::object_t&>();
  // Joined rows are grouped on the foreign field, and each group computes the predicate's
  // aggregates. The having match then drops failing groups, leaving the lookup's output empty when
  // the predicate does not hold.
  g.emplace("_id", field_ref(p.foreign_field));
  for (const auto& [alias, def] : p.aggregates) g.emplace(alias, group::acc_expr(def));
  sub.push_back(single("$group", std::move(group)));
  sub.push_back(single("$match", std::move(p.having)));
  return lookup_stage(p.as, target.collection, var, rel_let_expr(p.local_field, array),
                      std::move(sub));
}

}  // namespace

std::optional<RelationFilterPlan> plan(const schema::Schema& schema, const PlanContext& pc,
                                       const Json& condition) {
  validate_condition(condition);
  NeedsRewrite needs{{}, schema};
  // Conditions with nothing to rewrite return here without being copied.
  if (!logic::visit(condition, needs)) return std::nullopt;
  RelationFilterPlan out;
  Rewrite rewrite{{}, schema, pc, out.predicates};
  out.condition = logic::map(condition, rewrite);
  if (out.predicates.empty()) return std::nullopt;
  // These checks run before predicate_stage moves each predicate's filter and having out.
  if (pc.ctx != nullptr) check_predicates_readable(pc, schema, out.predicates);
  out.stages = Json::array();
  out.stages.get_ref<Json::array_t&>().reserve(out.predicates.size());
  // One stage per predicate, in build order, which is also the order of the indexes in their
  // lookup names.
  for (auto& p : out.predicates) out.stages.push_back(predicate_stage(p, schema, pc));
  return out;
}

Json prefix_filter(const Json& filter, std::string_view prefix) {
  PrefixedFilter walk{{}, prefix};
  return logic::map(filter, walk);
}

Json merge_and(Json a, Json b) {
  Json items = Json::array();
  for (Json* side : {&a, &b}) {
    // A side is unwrapped only when it is exactly {"$and": [...]}. merge_and({"$and": [A, B]}, C)
    // gives {"$and": [A, B, C]}, while {"$and": [A], "x": 1} is kept whole as one item.
    auto inner = side->is_object() && side->size() == 1 ? side->find("$and") : side->end();
    if (inner != side->end() && inner->is_array()) {
      for (auto& e : *inner) items.push_back(std::move(e));
    } else {
      items.push_back(std::move(*side));
    }
  }
  return single("$and", std::move(items));
}

Json proxy_cond(bool negated) {
  // A negated predicate requires the proxy element to be absent; otherwise it must exist.
  return single("$exists", !negated);
}

Json cond_obj(std::string_view alias, std::string_view op, Json value) {
  // Example: cond_obj("n", "$gt", 0) gives {"n": {"$gt": 0}}.
  return single(alias, single(op, std::move(value)));
}

}  // namespace varnel::pipeline::relation_filter
