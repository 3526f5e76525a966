#include "command/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bson.h"
#include "command/cmd.h"
#include "command/count.h"
#include "error.h"
#include "markers.h"
#include "pipeline/build.h"
#include "pipeline/profile.h"
#include "pipeline/projection.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "policy/access.h"
#include "policy/rbac.h"

namespace varnel::command {

namespace {

using pipeline::Ast;
using pipeline::single;

using markers::kOneLimitRef;
using markers::kOwnerRef;
using markers::kPageLimitRef;
using markers::kPageSkipRef;
constexpr double kDefaultPageSize = 50;
constexpr double kMaxPageSize = 5000;

// The stage operators planning looks for, as bits.
enum StageKind : unsigned {
  kMatch = 1,
  kLookup = 2,
  kGroup = 4,
  kSort = 8,
  kSkip = 16,
  kLimit = 32,
};
// Sorting and paging stages; a two-phase plan runs them in phase 1 only.
constexpr unsigned kOrder = kSort | kSkip | kLimit;

// Which of those operators a stage holds (a caller's stage may hold
// several); one pass over its keys.
unsigned stage_kinds(const Json& stage) {
  if (!stage.is_object()) return 0;
  static constexpr std::pair<std::string_view, StageKind> kNames[] = {
      {"$match", kMatch}, {"$lookup", kLookup}, {"$group", kGroup},
      {"$sort", kSort},   {"$skip", kSkip},     {"$limit", kLimit},
  };
  unsigned kinds = 0;
  for (const auto& [key, value] : stage.get_ref<const Json::object_t&>()) {
    for (const auto& [name, kind] : kNames) {
      if (key == name) kinds |= kind;
    }
  }
  return kinds;
}

// A lookup that fetches related documents; relation-predicate lookups only
// test them.
bool is_real_lookup(const Json& stage) {
  const Json* lookup = find_key(stage, "$lookup");
  if (lookup == nullptr) return false;
  const Json* as = find_key(*lookup, "as");
  return as == nullptr || !as->is_string() ||
         !markers::is_relation_predicate_as(as->get_ref<const std::string&>());
}

// The params entry a root argument refers to: its reference without the
// first character, as pipeline::param looks it up.
std::string_view entry_name(std::string_view reference) {
  if (reference.empty() || static_cast<unsigned char>(reference.front()) >= 0x80) return {};
  return reference.substr(1);
}

// The root argument's reference, or nullptr when the query does not give it.
const std::string* root_arg(const Ast& tree, std::string_view key) {
  auto it = tree.params.find(key);
  return it == tree.params.end() ? nullptr : &it->second;
}

// The root argument's value in `params`; nullptr when absent.
const Json* root_value(const Ast& tree, const Json& params, std::string_view key) {
  const std::string* ref = root_arg(tree, key);
  return ref == nullptr ? nullptr : pipeline::param(params, *ref);
}

void add_marker(Ast& tree, Json& params, std::string_view key, std::string_view ref, Json value) {
  tree.params.insert_or_assign(std::string(key), std::string(ref));
  params[std::string(entry_name(ref))] = std::move(value);
}

bool gives_paging(const Json& params) {
  return find_key(params, "page") != nullptr || find_key(params, "pageSize") != nullptr;
}

// Merges the owner and row conditions into the query's condition: into the
// params entry the "condition" argument names, or as a new condition.
void add_read_conditions(Ast& tree, Json& params, const schema::Schema& schema,
                         const pipeline::PlanContext& pc) {
  const std::string* ref = root_arg(tree, "condition");
  if (ref != nullptr) {
    std::string name(entry_name(*ref));
    auto& entries = params.get_ref<Json::object_t&>();
    std::optional<Json> current;
    if (auto it = entries.find(name); it != entries.end()) {
      // Merging drops what is not an object, which would widen the read.
      if (!it->second.is_null() && !it->second.is_object()) {
        fail("查询条件 condition 必须是对象，实际 {}", {compact_json(it->second)});
      }
      current = std::move(it->second);
    }
    auto merged = merge_read_condition(pc, schema, std::move(current));
    if (merged) {
      entries.insert_or_assign(std::move(name), std::move(*merged));
    } else {
      entries.erase(name);
    }
    return;
  }
  auto merged = merge_read_condition(pc, schema, std::nullopt);
  if (merged && merged->is_object() && !merged->empty()) {
    add_marker(tree, params, "condition", kOwnerRef, std::move(*merged));
  }
}

void ensure_object(Json& params) {
  if (!params.is_object()) params = Json::object();
}

// The gates every query plan passes first.
void query_gates(const pipeline::PlanContext& pc) {
  policy::require_context_gate(pc.registry.require_context, pc.ctx);
  pipeline::ensure_t2q_context(pc.registry, pc.ctx != nullptr);
}

// What planning reads off the built stages.
struct StageScan {
  bool grouped = false;
  std::size_t first_lookup = 0;  // of a real lookup; the number of stages when none
  Json* sort = nullptr;          // the first stage of each kind
  Json* skip = nullptr;
  Json* limit = nullptr;
};

StageScan scan_stages(Json::array_t& stages) {
  StageScan scan;
  scan.first_lookup = stages.size();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    Json& stage = stages[i];
    const unsigned kinds = stage_kinds(stage);
    if ((kinds & kGroup) != 0) scan.grouped = true;
    if ((kinds & kLookup) != 0 && scan.first_lookup == stages.size() && is_real_lookup(stage)) {
      scan.first_lookup = i;
    }
    if ((kinds & kSort) != 0 && scan.sort == nullptr) scan.sort = &stage;
    if ((kinds & kSkip) != 0 && scan.skip == nullptr) scan.skip = &stage;
    if ((kinds & kLimit) != 0 && scan.limit == nullptr) scan.limit = &stage;
  }
  return scan;
}

// A two-phase pair: phase 1 filters, sorts and pages the root documents
// down to their ids; phase 2 fetches the relations of those ids only.
// Each sorting and paging stage runs once, in phase 1, wherever the first
// lookup stands (an aggregate compute's lookup follows the paging stages).
// The stages are moved out, the sort once copied for the plan.
void two_phase(QueryPlan& plan, Json::array_t& stages, const StageScan& scan,
               std::optional<Json> projection, const schema::Schema& schema) {
  // Phase 2 first: it passes over the sorting and paging stages, which
  // phase 1 then takes.
  Json::array_t phase2;
  phase2.reserve(stages.size() - scan.first_lookup + 2);
  phase2.push_back(single("$match", single("_id", single("$in", markers::kPhase1Ids))));
  for (std::size_t i = scan.first_lookup; i < stages.size(); ++i) {
    if ((stage_kinds(stages[i]) & kOrder) == 0) phase2.push_back(std::move(stages[i]));
  }
  if (projection) phase2.push_back(single("$project", std::move(*projection)));

  Json::array_t phase1;
  phase1.reserve(scan.first_lookup + 4);
  for (std::size_t i = 0; i < scan.first_lookup; ++i) {
    if ((stage_kinds(stages[i]) & kOrder) == 0) phase1.push_back(std::move(stages[i]));
  }
  if (scan.sort != nullptr) plan.sort = *scan.sort;
  for (Json* order : {scan.sort, scan.skip, scan.limit}) {
    if (order != nullptr) phase1.push_back(std::move(*order));
  }
  phase1.push_back(single("$project", single("_id", 1)));
  // Only moved-from values remain: emptied, they need no work list when
  // the array is freed.
  stages.clear();

  plan.mode = PlanMode::TwoPhase;
  plan.commands.push_back(cmd_aggregate(schema, std::move(phase1)));
  plan.commands.push_back(cmd_aggregate(schema, std::move(phase2)));
}

// The plan of `tree`, changed in place and then taken, once the gates are
// passed and the root `schema` is looked up; `pass_through` is
// has_pipeline. The post-processing tree is `tree` as built: building
// flattens its object fields, which is all it differs by.
QueryPlan plan_tree(Ast& tree, computes::InjectInfo inject, const Json& params,
                    const schema::Schema& schema, bool pass_through,
                    const pipeline::PlanContext& pc) {
  check_readable_relations(tree.relations, schema, pc);

  Json built = pipeline::build_pipeline(tree, params, pc);
  if (!built.is_array()) built = Json::array();
  auto& stages = built.get_ref<Json::array_t&>();
  const StageScan scan = scan_stages(stages);
  std::optional<Json> projection;
  if (pass_through) {
    projection = pipeline::build_pipeline_projection(tree, schema);
  } else if (!scan.grouped) {
    projection = pipeline::build_projection(tree, schema, pc);
  }

  QueryPlan plan;
  plan.collection = schema.collection;
  if (!pass_through && !scan.grouped) {
    plan.postprocess = PostProcess{std::move(tree), std::move(inject)};
  }

  if (!pass_through && stages.size() == 1 && (stage_kinds(stages[0]) & kMatch) != 0) {
    plan.mode = PlanMode::Find;
    Json filter = std::move(stages[0].get_ref<Json::object_t&>().at("$match"));
    release(built);
    plan.commands.push_back(cmd_find(schema, std::move(filter), std::move(projection)));
    return plan;
  }

  const bool paged = !pass_through && (scan.skip != nullptr || scan.limit != nullptr);
  if (scan.first_lookup < stages.size() && paged && !scan.grouped &&
      !sorts_by_relation(scan.sort)) {
    two_phase(plan, stages, scan, std::move(projection), schema);
    return plan;
  }

  if (projection) stages.push_back(single("$project", std::move(*projection)));
  pipeline::validate_pipeline_stages(built);
  plan.mode = PlanMode::Aggregate;
  plan.commands.push_back(cmd_aggregate(schema, std::move(stages)));
  return plan;
}

double truncate_number(double value) {
  return std::isnan(value) ? 0 : std::trunc(value);
}

// A paging value written as text: a signed 64-bit integer when it is one
// (with an optional sign), else a decimal floating-point number; 0 for
// anything else, and for NaN.
double text_number(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return 0;
  // from_chars reads a "-" but not a "+".
  std::string_view body = text;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return 0;
  }
  std::string_view digits = body.front() == '-' ? body.substr(1) : body;
  const char* end = body.data() + body.size();
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(body.data(), end, n);
    return ec == std::errc() && ptr == end ? static_cast<double>(n) : 0;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), end, d, std::chars_format::general);
  if (ptr != end) return 0;
  // Beyond the range of a double: strtod gives the infinity or the zero
  // (from_chars leaves the value unset).
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(body).c_str(), nullptr);
  return ec == std::errc() && !std::isnan(d) ? d : 0;
}

}  // namespace

Json number_value(double value) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (!std::isfinite(value)) return 0;
  if (std::trunc(value) == value && std::fabs(value) <= kExact) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

std::string_view mode_name(PlanMode mode) {
  static constexpr std::string_view kModes[] = {"find", "two_phase", "aggregate"};
  return kModes[static_cast<int>(mode)];
}

Json PostProcess::to_value() const {
  Json record = Json::object();
  auto& map = record.get_ref<Json::object_t&>();
  map.emplace_hint(map.end(), "ast", ast.to_value());
  map.emplace_hint(map.end(), "inject", inject.empty() ? Json() : inject.to_value());
  return record;
}

Json QueryPlan::to_value() && {
  Json out = Json::object();
  auto& map = out.get_ref<Json::object_t&>();
  // In key order, each at the end.
  map.emplace_hint(map.end(), "collection", std::move(collection));
  map.emplace_hint(map.end(), "commands", std::move(commands));
  map.emplace_hint(map.end(), "mode", mode_name(mode));
  map.emplace_hint(map.end(), "postprocess", postprocess ? postprocess->to_value() : Json());
  map.emplace_hint(map.end(), "sort", sort ? std::move(*sort) : Json());
  return out;
}

Json Page::to_value() const {
  return Json::object({{"page", number_value(page)}, {"pageSize", number_value(pageSize)}});
}

Json CountQueryPlan::to_value() && {
  Json out = std::move(plan).to_value();
  out["countCommand"] = std::move(countCommand);
  out["page"] = number_value(page.page);
  out["pageSize"] = number_value(page.pageSize);
  return out;
}

QueryPlan plan_query(std::string_view text, Json params, const pipeline::PlanContext& pc) {
  Ast tree = pipeline::parse_query(text, params, pc.t2q);
  QueryPlan plan = plan_query_ast_mut(std::move(tree), params, pc);
  release(params);
  return plan;
}

QueryPlan plan_query_one(std::string_view text, Json params, const pipeline::PlanContext& pc) {
  Ast tree = pipeline::parse_query(text, params, pc.t2q);
  ensure_object(params);
  if (root_arg(tree, "limit") == nullptr && !has_pipeline(tree, params)) {
    add_marker(tree, params, "limit", kOneLimitRef, 1);
  }
  QueryPlan plan = plan_query_ast_mut(std::move(tree), params, pc);
  release(params);
  return plan;
}

QueryPlan plan_query_ast_mut(Ast tree, Json& params, const pipeline::PlanContext& pc) {
  ensure_object(params);
  query_gates(pc);
  const schema::Schema& schema = pc.registry.get(tree.model);
  policy::ensure_read(pc.registry, schema, pc.ctx);
  if (pc.ctx != nullptr) add_read_conditions(tree, params, schema, pc);

  // A caller-supplied pipeline gets no post-processing record.
  if (has_pipeline(tree, params)) {
    return plan_tree(tree, {}, params, schema, true, pc);
  }
  computes::InjectInfo inject = computes::merge_depends_into_ast(tree.relations, schema);
  inject.fields = computes::collect_field_deps(tree.fields, schema);
  return plan_tree(tree, std::move(inject), params, schema, false, pc);
}

void check_readable_relations(const pipeline::Relations& relations, const schema::Schema& schema,
                              const pipeline::PlanContext& pc) {
  if (pc.ctx == nullptr) return;
  for (const auto& rel : relations) {
    auto it = schema.relations.find(rel.name);
    if (it == schema.relations.end() || it->second.model.empty()) continue;
    const schema::Schema& target = pc.registry.get(it->second.model);
    policy::ensure_read_relation(pc.registry, schema, rel.name, target, pc.ctx);
    check_readable_relations(rel.ast.relations, target, pc);
  }
}

bool has_pipeline(const Ast& tree, const Json& params) {
  const Json* value = root_value(tree, params, "pipeline");
  return value != nullptr && !value->is_null();
}

double to_number(const Json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case Json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return static_cast<double>(value->get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value->get<std::uint64_t>());
    case Json::value_t::number_float:
      return truncate_number(value->get<double>());
    case Json::value_t::string:
      return text_number(value->get_ref<const std::string&>());
    default:
      return 0;
  }
}

Page resolve_page(const Ast& tree, const Json& params) {
  auto given = [](const Json* v) { return v != nullptr && !v->is_null(); };
  Page out;
  if (gives_paging(params)) {
    const Json* page = find_key(params, "page");
    const Json* size = find_key(params, "pageSize");
    double p = given(page) ? std::floor(std::max(to_number(page), 0.0)) : 0;
    out.page = std::isnan(p) ? 0 : p;
    out.pageSize = given(size) ? to_number(size) : kDefaultPageSize;
  } else {
    const Json* skip = root_value(tree, params, "skip");
    const Json* limit = root_value(tree, params, "limit");
    out.page = given(skip) && limit != nullptr && is_truthy(*limit)
                   ? std::floor(to_number(skip) / to_number(limit))
                   : 0;
    out.pageSize = given(limit) ? to_number(limit) : kDefaultPageSize;
  }
  if (!(out.pageSize < kMaxPageSize)) out.pageSize = kMaxPageSize;
  return out;
}

CountQueryPlan plan_query_with_count(std::string_view text, Json params,
                                     const pipeline::PlanContext& pc) {
  Ast tree = pipeline::parse_query(text, params, pc.t2q);
  const schema::Schema& schema = pc.registry.get(tree.model);
  ensure_object(params);

  const Page page = resolve_page(tree, params);
  if (gives_paging(params)) {
    tree.params.try_emplace("skip", kPageSkipRef);
    tree.params.try_emplace("limit", kPageLimitRef);
  }
  auto set_entry = [&](std::string_view key, Json value) {
    if (const std::string* ref = root_arg(tree, key)) {
      params[std::string(entry_name(*ref))] = std::move(value);
    }
  };
  set_entry("skip", number_value(page.page * page.pageSize));
  set_entry("limit", number_value(page.pageSize));

  const Json* condition = root_value(tree, params, "condition");
  Json start = condition != nullptr && is_truthy(*condition) ? *condition : Json::object();
  auto merged = merge_read_condition(pc, schema, std::move(start));
  Json filter = merged ? std::move(*merged) : Json::object();
  if (pipeline::has_relation_predicate(schema, filter)) {
    fail(
        "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items "
        "保持一致，请改用 query 并在调用方自行统计");
  }

  QueryPlan plan = plan_query_ast_mut(std::move(tree), params, pc);
  release(params);
  return {std::move(plan), cmd_count_documents(schema, std::move(filter)), page};
}

bool sorts_by_relation(const Json* sort) {
  if (sort == nullptr) return false;
  const Json* keys = find_key(*sort, "$sort");
  if (keys == nullptr || !keys->is_object()) return false;
  const auto& map = keys->get_ref<const Json::object_t&>();
  return std::any_of(map.begin(), map.end(),
                     [](const auto& entry) { return entry.first.find('.') != std::string::npos; });
}

void restore_sort_order(Json::array_t& docs, const Json::array_t& ids, const Json* sort) {
  if (sort == nullptr || ids.size() < 2) return;
  std::unordered_map<std::string, std::size_t> positions;
  positions.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) positions.try_emplace(bson::id_key(ids[i]), i);

  static const Json kNull;
  std::vector<std::size_t> rank(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Json* id = find_key(docs[i], "_id");
    auto it = positions.find(bson::id_key(id != nullptr ? *id : kNull));
    rank[i] = it != positions.end() ? it->second : ids.size();
  }
  std::vector<std::size_t> order(docs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  Json::array_t sorted;
  sorted.reserve(docs.size());
  for (std::size_t i : order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

}  // namespace varnel::command
