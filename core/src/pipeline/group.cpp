/*
 * Plans grouped queries: parses a by list and aggregate aliases into a Grouping, checks read
 * permission and the having, sort and selection against them, then emits the stages. The stages
 * run in order: lookups for to-one relations a key passes through, the match, the group, a facet
 * that keeps one row for a keyless group over empty input, the rewritten having, the sort, paging
 * and a projection that lifts keys out of _id. Only aggregates that are selected, filtered or
 * sorted on are computed.
 */
#include "pipeline/group.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "error.h"
#include "logic.h"
#include "pipeline/lookup.h"
#include "pipeline/profile.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "policy/access.h"
#include "policy/rbac.h"

namespace varnel::pipeline::group {

namespace {

bool is_allowed_op(std::string_view op) {
  return op == "$count" || op == "$sum" || op == "$avg" || op == "$min" || op == "$max";
}

// A key through a relation must pass a to-one relation and name a field of the related model; a
// key on this model must not name an array field, and may reach an object field only by a dotted
// path, which the text2query profile forbids.
void check_by_key(const schema::Schema& schema, const std::string& key, const PlanContext& pc) {
  if (schema.relations.contains(key)) {
    fail("$group 的 by 键 \"{}\" 是关系名（分组键仅支持标量域，不支持关系字段）", {key});
  }
  if (auto head = relation_path_head(schema, key)) {
    if (head->def->type != "one") {
      fail(
          "$group 的 by 键 \"{}\" 走 many 关系 \"{}\"（会扇出行数破坏聚合语义；仅支持 one "
          "关系路径）",
          {key, head->name});
    }
    // For "author.name.first" with head "author", rest is "name.first" and next is "name", the
    // field checked on the related model.
    std::string_view rest = std::string_view(key).substr(head->name.size() + 1);
    std::string_view next = rest.substr(0, rest.find('.'));
    if (!pc.registry.get(head->def->model).fields.contains(next)) {
      fail("$group 的 by 键 \"{}\" 引用了关系 \"{}\" 的 schema 外字段 \"{}\"",
           {key, head->name, next});
    }
    return;
  }
  // Only the first segment is looked up, so "meta.x.y" checks just "meta".
  std::string_view first = std::string_view(key).substr(0, key.find('.'));
  auto it = schema.fields.find(first);
  if (it == schema.fields.end())
    fail("$group 的 by 键 \"{}\" 引用了 schema 外字段 \"{}\"", {key, first});
  const std::string& type = it->second.type;
  if (type == "array") fail("$group 的 by 键 \"{}\" 是数组字段（分组键仅支持标量域）", {key});
  if (type == "object") {
    if (first.size() == key.size()) {
      fail("$group 的 by 键 \"{}\" 是对象字段（须用点号路径指明子字段，如 \"{}.<子字段>\"）",
           {key, key});
    }
    forbid_t2q(pc.t2q, "$group.by object 点号路径");
  }
}

// True for "a" and "a.b", false for "a" and "ab" or for "a" and "a".
bool is_path_prefix(std::string_view prefix, std::string_view path) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '.';
}

std::vector<std::string> parse_by(const schema::Schema& schema, const Json* by,
                                  const PlanContext& pc) {
  std::vector<std::string> keys;
  // A missing or null by yields no keys: the whole input becomes one group.
  if (by == nullptr || by->is_null()) return keys;
  if (!by->is_array()) fail("$group.by 必须是字段名数组（省略 / [] = 全表单组）");
  keys.reserve(by->size());
  for (const auto& e : *by) {
    if (!e.is_string()) fail("$group.by 的元素必须是字段名字符串");
    const auto& key = e.get_ref<const std::string&>();
    check_by_key(schema, key, pc);
    for (const auto& earlier : keys) {
      if (earlier == key) fail("$group.by 存在重复键 \"{}\"", {key});
      // The group key {"a": "$a", "a": {"b": …}} cannot hold both.
      if (is_path_prefix(earlier, key) || is_path_prefix(key, earlier)) {
        fail("$group 的 by 键 \"{}\" 与 \"{}\" 路径重叠（分组键不可互为前缀）", {key, earlier});
      }
    }
    keys.push_back(key);
  }
  return keys;
}

AggDef parse_agg_def(const schema::Schema& schema, const std::string& alias, const Json& def) {
  if (!def.is_object()) fail("$group.agg \"{}\" 的定义必须是对象", {alias});
  if (def.size() != 1) fail("$group.agg \"{}\" 必须恰有一个算子键", {alias});
  // The single member: its key is the operator, its value the field name.
  const auto& [op, value] = *def.get_ref<const Json::object_t&>().begin();
  if (!is_allowed_op(op)) {
    fail("$group.agg \"{}\" 的算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {alias, op});
  }
  if (!value.is_string())
    fail("$group.agg \"{}\"（{}）必须带标量字段名（$count 可用 \"*\"）", {alias, op});
  const auto& field = value.get_ref<const std::string&>();
  // Only $count accepts "*", counting every document; "*" with another operator goes on to be
  // checked as a field name below.
  if (op == "$count" && field == "*") return AggDef{op, std::nullopt};
  if (schema.relations.contains(field)) {
    fail("$group 的 agg \"{}\"（{}）引用了关系 \"{}\"（仅支持标量字段）", {alias, op, field});
  }
  if (field.find('.') != std::string::npos) {
    fail("$group 的 agg \"{}\"（{}）字段 \"{}\" 不可为点号路径（仅支持标量字段）",
         {alias, op, field});
  }
  auto it = schema.fields.find(field);
  if (it == schema.fields.end()) {
    fail("$group 的 agg \"{}\"（{}）引用了 schema 外字段 \"{}\"", {alias, op, field});
  }
  if (it->second.type == "array" || it->second.type == "object") {
    fail("$group 的 agg \"{}\"（{}）字段 \"{}\" 必须是标量字段", {alias, op, field});
  }
  return AggDef{op, field};
}

// Every key of a having filter, descending into its logical groups; a
// group that is not an array, or a node that is not an object, is refused.
template <class Visit>
struct HavingWalk : PlannerWalk {
  // A $and/$or/$nor that is not an array throws through refuse_malformed; with kIntoNot false
  // "$not" reaches leaf as an ordinary key, which validate_having then refuses for its leading $.
  static constexpr logic::Malformed kMalformed = logic::Malformed::Refuse;
  static constexpr bool kIntoNot = false;
  const Visit& visit;

  [[noreturn]] static void refuse_malformed(const std::string& key) {
    fail("$having 的 {} 需要数组", {key});
  }
  bool leaf(const std::string& key, const Json&, logic::Scope) const {
    visit(key);
    return false;
  }
  // A node that is not an object, the having itself or a group element, throws.
  [[noreturn]] static bool other(const Json&, logic::Scope) { fail("$having 必须是条件对象"); }
};

template <class Visit>
void walk_having(const Json& having, const Visit& visit) {
  HavingWalk<Visit> walk{{}, visit};
  logic::visit(having, walk);
}

// The having filter over the group output, its groups kept as they are.
struct HavingRewrite : PlannerWalk {
  // Skip is enough inside build_stages, where validate_having has already refused any malformed
  // group.
  static constexpr logic::Malformed kMalformed = logic::Malformed::Skip;
  const Grouping& grouping;

  void leaf(const std::string& key, const Json& value, Json::object_t& out, logic::Scope) const;
  static Json other(const Json& node, logic::Scope) { return node; }
};

// The name of a grouping key or alias in the group output.
std::string output_key(const Grouping& grouping, const std::string& key) {
  if (!grouping.is_by_key(key)) return key;
  // With one key the whole _id is that key's value; with several, _id is an object and the key
  // sits below it, as in "_id.city".
  return grouping.by.size() == 1 ? std::string("_id") : format("_id.{}", {key});
}

void HavingRewrite::leaf(const std::string& key, const Json& value, Json::object_t& out,
                         logic::Scope) const {
  out.emplace(output_key(grouping, key), value);
}

Json group_id(const Grouping& grouping) {
  // No keys: a null _id puts every document in one group.
  if (grouping.by.empty()) return nullptr;
  if (grouping.by.size() == 1) return field_ref(grouping.by[0]);
  Json id = Json::object();
  // Dotted keys nest, so "a.b" and "c" give an _id holding "c" and an "a" object holding "b".
  for (const auto& key : grouping.by) insert_nested(id, key, field_ref(key));
  return id;
}

// The lookups that bring in the to-one relations grouping keys go through.
void append_relation_keys(const Grouping& grouping, const schema::Schema& schema,
                          const PlanContext& pc, Json& stages) {
  // Several keys through one relation share a single lookup and unwind.
  std::vector<std::string_view> seen;
  for (const auto& key : grouping.by) {
    auto head = relation_path_head(schema, key);
    if (!head || std::find(seen.begin(), seen.end(), head->name) != seen.end()) continue;
    seen.push_back(head->name);
    const schema::Schema& target = pc.registry.get(head->def->model);
    std::string var = format("g_{}", {head->name});
    Json conditions = Json::array();
    conditions.push_back(rel_match_expr(head->def->foreignField, var, false));
    // Row conditions of the target model are added alongside the foreign-key match.
    push_row_conditions(conditions, target, pc);
    Json sub = Json::array();
    sub.push_back(match_all(std::move(conditions)));
    stages.push_back(lookup_stage(head->name, target.collection, var,
                                  field_ref(head->def->localField), std::move(sub)));
    // The unwind leaves one related document per row, so a dotted key reads a field of one object
    // rather than of an array.
    stages.push_back(unwind_stage(head->name));
  }
}

}  // namespace

bool Grouping::is_by_key(std::string_view key) const {
  return std::find(by.begin(), by.end(), key) != by.end();
}

const AggDef* Grouping::find_agg(std::string_view alias) const {
  for (const auto& [a, def] : aggs) {
    if (a == alias) return &def;
  }
  return nullptr;
}

Grouping parse(const schema::Schema& schema, const Json& clause, const PlanContext& pc) {
  if (!clause.is_object()) fail("$group 参数必须是对象 { by, agg }");
  return parse_parts(schema, find_key(clause, "by"), find_key(clause, "agg"), pc);
}

Grouping parse_parts(const schema::Schema& schema, const Json* by, const Json* agg,
                     const PlanContext& pc) {
  Grouping grouping;
  grouping.by = parse_by(schema, by, pc);
  if (agg != nullptr && !agg->is_null()) {
    if (!agg->is_object()) fail("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
    grouping.aggs.reserve(agg->size());
    for (const auto& [alias, def] : agg->get_ref<const Json::object_t&>()) {
      if (alias.empty()) fail("$group.agg 的别名不能为空");
      // Aliases and by keys both become top-level output names in the projection, so one name
      // cannot be both.
      if (grouping.is_by_key(alias)) fail("$group.agg 别名 \"{}\" 与 by 键冲突", {alias});
      // "_id" already names the group key in the output.
      if (alias == "_id") fail("$group.agg 别名 \"_id\" 与分组输出的 _id 冲突（请换用其他别名）");
      grouping.aggs.emplace_back(alias, parse_agg_def(schema, alias, def));
    }
  }
  // At least one of the two is required, or the group would produce nothing to select.
  if (grouping.by.empty() && grouping.aggs.empty()) fail("$group 至少需要 by 键或 agg 别名之一");
  return grouping;
}

void validate_read_permission(const PlanContext& pc, const schema::Schema& schema,
                              const Grouping& grouping) {
  if (pc.ctx == nullptr) return;
  for (const auto& key : grouping.by) {
    // Read on every document grouped, judged by the first segment on this
    // model; a key through a relation also reads the relation and the
    // related model's field.
    policy::ensure_aggregate_field(pc.registry, schema, pc.ctx, key);
    if (auto head = relation_path_head(schema, key)) {
      const schema::Schema& target = pc.registry.get(head->def->model);
      // The related field is the rest of the key after the relation name and its dot.
      std::string_view field = std::string_view(key).substr(head->name.size() + 1);
      ensure_related_readable(pc, schema, head->name, target, field);
      policy::ensure_aggregate_relation(pc.registry, schema, pc.ctx, head->name);
      policy::ensure_aggregate_field(pc.registry, target, pc.ctx, field);
    }
  }
  for (const auto& [alias, def] : grouping.aggs) {
    // A $count of "*" has no field and needs no field permission.
    if (def.field) policy::ensure_aggregate_field(pc.registry, schema, pc.ctx, *def.field);
  }
}

void validate_having(const Grouping& grouping, const Json& having) {
  walk_having(having, [&](const std::string& key) {
    // Logical groups never reach here, since the walk descends into them; any other $ key does.
    if (key.starts_with('$')) {
      fail("$having 不支持操作符 {}（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）", {key});
    }
    if (!grouping.is_by_key(key) && grouping.find_agg(key) == nullptr) {
      fail("$having 引用了未声明的字段 \"{}\"（仅可引用 by 键 / agg 别名）", {key});
    }
  });
}

Json rewrite_having(const Grouping& grouping, const Json& having) {
  HavingRewrite rewrite{{}, grouping};
  return logic::map(having, rewrite);
}

Json acc_expr(const AggDef& def) {
  if (!def.field) return single("$sum", 1);
  std::string ref = field_ref(*def.field);
  if (def.op != "$count") return single(def.op, std::move(ref));
  // Counts the documents whose field is present and not null.
  Json is_null = single(
      "$eq", Json::array({single("$ifNull", Json::array({std::move(ref), nullptr})), nullptr}));
  // A missing field reads as null through $ifNull, so both missing and null add 0 and any other
  // value adds 1.
  return single("$sum", single("$cond", Json::array({std::move(is_null), 0, 1})));
}

void insert_nested(Json& target, std::string_view path, Json value) {
  Json* at = &target;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    Json& next = (*at)[std::string(path.substr(0, dot))];
    // A non-object met on the way is replaced, so a scalar already at "a" is lost when "a.b" is
    // inserted; parse_by refuses overlapping keys before this.
    if (!next.is_object()) next = Json::object();
    at = &next;
    path.remove_prefix(dot + 1);
  }
  (*at)[std::string(path)] = std::move(value);
}

Json build_stages(const Grouping& grouping, const GroupQuery& query, const schema::Schema& schema,
                  const PlanContext& pc) {
  if (!query.no_relations)
    fail("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
  if (query.fields.empty()) fail("$group 查询必须显式选择输出字段（by 键 / agg 别名）");
  for (const auto& f : query.fields) {
    if (!grouping.is_by_key(f) && grouping.find_agg(f) == nullptr) {
      fail("选择集字段 \"{}\" 未在 $group 的 by 键 / agg 别名中声明", {f});
    }
  }
  if (query.having != nullptr) validate_having(grouping, *query.having);
  if (query.sort != nullptr) {
    if (!query.sort->is_object()) fail("$sort 必须是对象");
    for (const auto& [key, v] : query.sort->get_ref<const Json::object_t&>()) {
      if (!grouping.is_by_key(key) && grouping.find_agg(key) == nullptr) {
        fail("$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内", {key});
      }
    }
  }

  // Aliases computed, by their position in grouping.aggs: those selected,
  // those having tests and those the sort orders by.
  std::vector<bool> needed(grouping.aggs.size());
  // Marks every alias whose name equals the key; keys that are not aliases, by keys included, mark
  // nothing.
  auto mark = [&](std::string_view key) {
    for (std::size_t i = 0; i < grouping.aggs.size(); ++i) {
      if (grouping.aggs[i].first == key) needed[i] = true;
    }
  };
  for (const auto& f : query.fields) mark(f);
  // The same walk as validation, so having keys inside $and/$or/$nor groups are marked too.
  if (query.having != nullptr) walk_having(*query.having, mark);
  if (query.sort != nullptr) {
    for (const auto& [key, v] : query.sort->get_ref<const Json::object_t&>()) mark(key);
  }

  Json stages = Json::array();
  // At most two per relation key, the condition, the group, the two that
  // keep an empty group's row, having, sorting and paging, the projection.
  stages.get_ref<Json::array_t&>().reserve(2 * grouping.by.size() + 9);
  // Lookups are appended before the match, so the condition sees rows already joined with their
  // to-one relations.
  append_relation_keys(grouping, schema, pc, stages);
  if (query.condition != nullptr) {
    validate_condition(*query.condition);
    stages.push_back(single("$match", *query.condition));
  }

  Json group = Json::object();
  auto& g = group.get_ref<Json::object_t&>();
  g.emplace("_id", group_id(grouping));
  for (std::size_t i = 0; i < grouping.aggs.size(); ++i) {
    // Unneeded aliases get no accumulator; their definitions were still checked at parse time.
    if (needed[i]) g.emplace(grouping.aggs[i].first, acc_expr(grouping.aggs[i].second));
  }
  stages.push_back(single("$group", std::move(group)));

  // A $group with a null _id outputs no row at all for an empty input, so a keyless grouping wraps
  // its result.
  if (grouping.by.empty()) {
    // One row even for an empty input: the aggregates of nothing.
    Json fallback = Json::object();
    auto& d = fallback.get_ref<Json::object_t&>();
    d.emplace("_id", nullptr);
    for (std::size_t i = 0; i < grouping.aggs.size(); ++i) {
      const auto& [alias, def] = grouping.aggs[i];
      // A count starts at 0 and the other operators at null, so counting an empty collection gives
      // 0.
      if (needed[i]) d.emplace(alias, def.op == "$count" ? Json(0) : Json(nullptr));
    }
    // A $facet with one empty sub-pipeline collects every group row into the single array __rows.
    stages.push_back(single("$facet", single("__rows", Json::array())));
    Json first = single("$arrayElemAt", Json::array({"$__rows", 0}));
    // The first row, or the fallback when __rows is empty; with no keys there is at most one group
    // row.
    Json root = single("$ifNull", Json::array({std::move(first), std::move(fallback)}));
    stages.push_back(single("$replaceRoot", single("newRoot", std::move(root))));
  }

  if (query.having != nullptr)
    stages.push_back(single("$match", rewrite_having(grouping, *query.having)));
  if (query.sort != nullptr) {
    Json sort = Json::object();
    auto& s = sort.get_ref<Json::object_t&>();
    for (const auto& [key, v] : query.sort->get_ref<const Json::object_t&>()) {
      // Sort keys move to their output names, the same way having keys do.
      s.emplace(output_key(grouping, key), v);
    }
    stages.push_back(single("$sort", std::move(sort)));
  }
  // The sort was appended above under output names, so only skip and limit are passed.
  append_order(stages, nullptr, query.skip, query.limit);

  Json projection = Json::object();
  auto& p = projection.get_ref<Json::object_t&>();
  const bool one_key = grouping.by.size() == 1;
  for (const auto& f : query.fields) {
    if (f == "_id" && grouping.is_by_key(f)) {
      // A by key named _id is reached as _id itself with one key, or as _id._id with several.
      p.emplace(f, one_key ? Json(1) : Json("$_id._id"));
    } else if (grouping.is_by_key(f)) {
      p.emplace(f, one_key ? std::string("$_id") : format("$_id.{}", {f}));
    } else {
      p.emplace(f, 1);
    }
  }
  // emplace keeps an existing _id entry, so _id is dropped only when the selection did not set it.
  p.emplace("_id", 0);  // unless selected above
  stages.push_back(single("$project", std::move(projection)));
  return stages;
}

}  // namespace varnel::pipeline::group
