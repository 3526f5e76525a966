/*
 * Applies MongoDB-style update documents to a JSON document in place, and answers two questions
 * about an update's paths before it runs. apply_update sends each operator key to apply_set,
 * apply_unset or apply_inc. Those write through set_path, remove_path and get_path, and OR
 * together whether compare saw a change. paths_overlap and writes_id only read the update: they
 * gather the field paths of every object argument and test them segment by segment with within.
 */
#include "local/update.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "error.h"
#include "local/value.h"

namespace varnel::local {

namespace {

// The sum "$inc" writes at `path`: exact while both numbers are integers,
// as the signed 64-bit integer or else the unsigned one that holds it;
// the sum of doubles when either is a double. A sum that neither integer
// type holds, or a double sum that is not finite, is refused rather than
// written approximated.
Json add_numbers(std::string_view path, const Json& current, const Json& delta) {
  if (!current.is_number_float() && !delta.is_number_float()) {
    // Each operand fits a 128-bit integer whether it is stored signed or unsigned, so the sum
    // below cannot overflow.
    auto wide = [](const Json& v) -> __int128 {
      return v.is_number_unsigned() ? __int128{v.get<std::uint64_t>()}
                                    : __int128{v.get<std::int64_t>()};
    };
    __int128 sum = wide(current) + wide(delta);
    if (sum >= std::numeric_limits<std::int64_t>::min() &&
        sum <= std::numeric_limits<std::int64_t>::max()) {
      return static_cast<std::int64_t>(sum);
    }
    // Example: 9223372036854775807 + 1 = 2^63 is outside the signed range but fits the unsigned
    // one, so it is stored unsigned. -1 + -9223372036854775808 fits neither and fails.
    if (sum >= 0 && sum <= std::numeric_limits<std::uint64_t>::max()) {
      return static_cast<std::uint64_t>(sum);
    }
    fail(
        "$inc 字段 \"{}\" 的结果 {} + {} 超出 64 位整数范围（有符号与无符号），"
        "拒绝以浮点数近似写入；请减小增量",
        {path, current.dump(), delta.dump()});
  }
  // Reached when either operand is a double. Both are then read as doubles, so an integer operand
  // above 2^53 may round.
  double sum = current.get<double>() + delta.get<double>();
  if (!std::isfinite(sum)) {
    fail("$inc 字段 \"{}\" 的结果 {} + {} 超出浮点数范围（不是有限数），拒绝写入；请减小增量",
         {path, current.dump(), delta.dump()});
  }
  return sum;
}

bool apply_inc(Json& doc, const Json& fields) {
  if (!fields.is_object()) fail("$inc 需要对象，收到 {}", {type_name(fields)});
  bool changed = false;
  for (const auto& [path, delta] : fields.get_ref<const Json::object_t&>()) {
    if (!delta.is_number()) {
      fail("$inc 的增量必须是数字，字段 \"{}\" 收到 {}", {path, type_name(delta)});
    }
    Json* current = get_path(doc, path);
    if (current == nullptr) {
      // A missing field takes the delta itself, as if it were added to zero. set_path creates the
      // parents and fails on a non-object on the way. The call stays left of || so it runs even
      // once changed is true.
      changed = set_path(doc, path, delta) || changed;
    } else if (!current->is_number()) {
      fail("$inc 目标字段 \"{}\" 非数值（{}）：Mongo 语义要求对数值字段自增",
           {path, type_name(*current)});
    } else {
      Json sum = add_numbers(path, *current, delta);
      // The comparison is by value, not by type. 1 + 0.0 gives the double 1.0, which compare finds
      // equal to 1, so the field becomes a double yet no change is reported.
      changed = changed || compare(*current, sum) != 0;
      *current = std::move(sum);
    }
  }
  return changed;
}

bool apply_unset(Json& doc, const Json& fields) {
  if (!fields.is_object()) fail("$unset 需要对象，收到 {}", {type_name(fields)});
  bool changed = false;
  for (const auto& [path, ignored] : fields.get_ref<const Json::object_t&>()) {
    // Only the exact path is refused here; writes_id also counts paths below "_id".
    if (path == "_id") fail("$unset 不能移除 _id（文档会失去标识；要换 _id 请用 $set 写入新值）");
    // remove_path enters arrays on the way, so one path may delete a key in every element. The
    // values given in the argument are ignored.
    changed = remove_path(doc, path) || changed;
  }
  return changed;
}

// Whether path `a` is `b` or a path below it, segment-wise.
bool within(std::string_view a, std::string_view b) {
  // Example: "a.b" is within "a". "ab" is not, because the next character is not a dot. Every path
  // is within the empty path.
  return a.substr(0, b.size()) == b && (a.size() == b.size() || b.empty() || a[b.size()] == '.');
}

}  // namespace

bool apply_set(Json& doc, const Json& fields) {
  if (!fields.is_object()) fail("$set 需要对象，收到 {}", {type_name(fields)});
  bool changed = false;
  for (const auto& [path, value] : fields.get_ref<const Json::object_t&>()) {
    changed = set_path(doc, path, value) || changed;
  }
  return changed;
}

bool paths_overlap(const Json& update) {
  if (!update.is_object()) return false;
  std::vector<std::string_view> paths;
  // Paths of every operator are pooled, "$setOnInsert" included, so the same path under two
  // operators counts as overlap. Non-object arguments are skipped.
  for (const auto& [op, fields] : update.get_ref<const Json::object_t&>()) {
    if (!fields.is_object()) continue;
    for (const auto& [path, value] : fields.get_ref<const Json::object_t&>()) {
      paths.push_back(path);
    }
  }
  // In segment order ("." before every other character) a path is followed
  // at once by a path below it or by itself again, when there is one.
  auto rank = [](char c) { return c == '.' ? 0 : static_cast<unsigned char>(c) + 1; };
  // With plain byte order, "a!" would sort between "a" and "a.b" and hide their overlap. Ranking
  // the dot lowest gives "a", "a.b", "a!".
  std::sort(paths.begin(), paths.end(), [&](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
  });
  for (std::size_t i = 1; i < paths.size(); ++i) {
    // within holds for equal strings too, so a path repeated under two operators is caught here.
    if (within(paths[i], paths[i - 1])) return true;
  }
  return false;
}

bool writes_id(const Json& update) {
  if (!update.is_object()) return false;
  for (const auto& [op, fields] : update.get_ref<const Json::object_t&>()) {
    // Skipped because it writes only when a document is inserted, when there is no stored _id to
    // change.
    if (op == "$setOnInsert" || !fields.is_object()) continue;
    for (const auto& [path, value] : fields.get_ref<const Json::object_t&>()) {
      // Matches "_id" and "_id.x" but not "_idx".
      if (within(path, "_id")) return true;
    }
  }
  return false;
}

bool apply_update(Json& doc, const Json& update, bool insert) {
  if (!update.is_object()) fail("update 必须是对象，收到 {}", {type_name(update)});
  if (update.empty()) fail("没有提供要更新的字段");
  if (!doc.is_object()) {
    fail("要更新的文档必须是对象，收到 {}（拒绝静默替换为空文档）", {type_name(doc)});
  }
  bool changed = false;
  // Keys come in ascending order, so "$inc" runs before "$set", then "$setOnInsert", then
  // "$unset", whatever order they were written in.
  for (const auto& [key, arg] : update.get_ref<const Json::object_t&>()) {
    std::string_view op = key;
    if (op == "$set") {
      changed = apply_set(doc, arg) || changed;
    } else if (op == "$unset") {
      changed = apply_unset(doc, arg) || changed;
    } else if (op == "$setOnInsert") {
      // Writes like "$set", but only on the insert pass; on an ordinary update it changes nothing.
      if (insert) changed = apply_set(doc, arg) || changed;
    } else if (op == "$inc") {
      changed = apply_inc(doc, arg) || changed;
    } else {
      fail("不支持的更新操作符: {}（本地求值器仅支持 $set/$inc/$unset/$setOnInsert，拒绝静默）",
           {op});
    }
  }
  return changed;
}

}  // namespace varnel::local
