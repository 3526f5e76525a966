/*
 * Groups rows for "$group" and gives each key value a text that tells groups apart.
 * append_canonical writes every value behind a type tag ("b~", "n~", "s~", "a~", "o~", "z~"), so
 * values of different types never share text, and it sends plain numbers and numeric wrapper
 * objects through append_number_key. group checks every accumulator definition before it reads any
 * row. For each row it evaluates the _id expression and looks up that value's text to find or
 * create a group, keeping groups in the order they first appear. It then feeds each of the group's
 * accumulators the operand evaluated on the row.
 */
#include "local/stages/group.h"

#include <optional>
#include <unordered_map>

#include "error.h"
#include "local/expr/accumulator.h"
#include "local/expr/expr.h"
#include "local/pipeline.h"
#include "local/reads.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local {

namespace {

using Array = Json::array_t;
using Object = Json::object_t;

// Recursive: arrays and objects write their elements' tagged texts between brackets,
// comma-separated, so nested values keep their type tags.
void append_canonical(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "b~true" : "b~false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "n~";
      append_number_key(v, out);
      return;
    case Json::value_t::string:
      out += "s~";
      // dump() writes the string quoted and escaped, so the string x gives s~"x".
      out += v.dump();
      return;
    case Json::value_t::array: {
      out += "a~[";
      bool first = true;
      for (const Json& e : v.get_ref<const Array&>()) {
        if (!first) out += ',';
        first = false;
        append_canonical(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Numeric wrappers take the number branch so that {"$numberLong": "1"} and 1 get one text;
      // every other object is written key by key.
      if (bson_rank(v) == 3) {  // "$numberLong" or "$numberDecimal"
        out += "n~";
        append_number_key(v, out);
        return;
      }
      out += "o~{";
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Object&>()) {
        if (!first) out += ',';
        first = false;
        out += k;
        out += ':';
        append_canonical(e, out);
      }
      out += '}';
      return;
    }
    // null and every other remaining type get the same text "z~", so they all fall into one group.
    default:
      out += "z~";
  }
}

}  // namespace

std::string canonical(const Json& value) {
  std::string out;
  append_canonical(value, out);
  return out;
}

namespace stages {

Rows group(Runner& runner, const Stage& stage, Rows rows) {
  const Json& body = stage.body;
  const Json& vars = stage.vars;
  if (!body.is_object()) fail("$group 需要对象，收到 {}", {type_name(body)});
  // _id is required even for a single group; a null _id gives every row the text "z~", hence one
  // group.
  const Json* id = find_key(body, "_id");
  if (id == nullptr) fail("$group 缺少 _id（Mongo 要求显式分组键，全表单组写 null）");
  struct AccumulatorDef {
    const std::string* name;
    AccumulatorKind kind;
    const Json* operand;
  };
  std::vector<AccumulatorDef> defs;
  // Definitions are all checked before any row is read, so a bad one fails even on empty input.
  for (const auto& [name, def] : body.get_ref<const Object&>()) {
    if (name == "_id") continue;
    if (!def.is_object()) fail("$group 累积器 \"{}\" 的定义必须是对象", {name});
    // Exactly one operator key, as in {"$sum": "$n"}.
    if (def.size() != 1) fail("$group 累积器 \"{}\" 必须恰有一个算子键", {name});
    const std::string& op = def.begin().key();
    std::optional<AccumulatorKind> kind = accumulator_kind(op);
    if (!kind) {
      fail(
          "不支持的 $group 累积器算子 {}（本地求值器仅支持 {}，$count 由 core 展开为 "
          "$sum，拒绝静默）",
          {op, accumulator_names()});
    }
    // defs point into body, which outlives this call.
    defs.push_back({&name, *kind, &def.begin().value()});
  }
  struct Group {
    Json key;
    std::vector<Accumulator> accs;
  };
  std::vector<Group> groups;
  // Maps a key's canonical text to its position in groups; the vector keeps first-appearance
  // order.
  std::unordered_map<std::string, std::size_t> index;
  // One buffer reused for every row's key text.
  std::string text;
  Constants& constants = runner.matcher().constants();
  for (const Json* r : rows) {
    Value key = evaluate(*id, *r, vars, constants);
    text.clear();
    append_canonical(*key, text);
    // The next position is inserted only for new text; fresh then creates the group at exactly
    // that position, so it->second is always valid.
    auto [it, fresh] = index.try_emplace(text, groups.size());
    if (fresh) {
      // Only the first row of a group gives its _id: rows with 1 then 1.0 output _id 1.
      Group g{std::move(key).take(), {}};
      for (const AccumulatorDef& s : defs) g.accs.emplace_back(s.kind);
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    for (std::size_t a = 0; a < defs.size(); ++a) {
      g.accs[a].add(*evaluate(*defs[a].operand, *r, vars, constants));
    }
  }
  Rows out;
  out.reserve(groups.size());
  for (Group& g : groups) {
    Json row = Json::object();
    auto& obj = row.get_ref<Object&>();
    obj.emplace("_id", std::move(g.key));
    for (std::size_t a = 0; a < defs.size(); ++a) {
      obj.emplace(*defs[a].name, std::move(g.accs[a]).result());
    }
    check_nesting(row, 0);
    out.push_back(runner.keep(std::move(row)));
  }
  return out;
}

// The rows after it are made from the key and the accumulators' operands.
Passes group_reads(const Json& body, KeySet& keys) {
  // The whole body is scanned, _id and operands alike; object keys count as names, not references.
  // Later stages read the new rows, not documents.
  add_expression_reads(body, keys);
  return Passes::kMadeRows;
}

}  // namespace stages

}  // namespace varnel::local
