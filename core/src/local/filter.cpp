/*
 * Decides whether a document satisfies a query filter. Matcher::matches accepts an object or null,
 * and match_object runs the logical keys first ($and/$or/$nor through logic::groups_hold, then
 * $expr through the expression evaluator). For each field key it then resolves the path to
 * candidate values and tests the condition against them. A condition is either a literal, matched
 * by equality against a candidate or an element of an array candidate, or an operator object whose
 * operators must all hold. The matcher keeps compiled regexes by pattern and sorted $in operands
 * by address from one call to the next, and keeps one scratch vector per nesting depth.
 */
#include "local/filter.h"

#include <re2/re2.h>

#include <algorithm>

#include "bson.h"
#include "error.h"
#include "local/expr/expr.h"
#include "local/value.h"
#include "logic.h"

namespace varnel::local {

namespace {

// Operand lists with at least this many members are sorted once and searched by halving in
// member_of; shorter lists are scanned.
constexpr std::size_t kSortedMembersFrom = 16;

// Whether a candidate is the value or an array holding it.
bool literal_match(const Json& candidate, const Json& value) {
  // E.g. the candidate [1, 2] matches the value 2 through its elements, and it also matches the
  // value [1, 2] as a whole.
  if (equal(candidate, value)) return true;
  if (candidate.is_array()) {
    for (const Json& e : candidate.get_ref<const Json::array_t&>()) {
      if (equal(e, value)) return true;
    }
  }
  return false;
}

bool literal_hit(const std::vector<const Json*>& candidates, const Json& value) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const Json* c) { return literal_match(*c, value); });
}

bool satisfies(std::string_view op, int c) {
  if (op == "$gt") return c > 0;
  if (op == "$gte") return c >= 0;
  if (op == "$lt") return c < 0;
  // Any other op is handled as $lte; compare_hit is called only for the four comparison operators.
  return c <= 0;
}

bool compare_hit(std::string_view op, const std::vector<const Json*>& candidates,
                 const Json& operand) {
  // An array operand is compared with array candidates as a whole; otherwise an array candidate is
  // compared only element by element, e.g. {$gt: 2} against [1, 3] hits on 3.
  bool whole = operand.is_array();
  for (const Json* c : candidates) {
    if (!c->is_array() || whole) {
      if (satisfies(op, compare(*c, operand))) return true;
    }
    if (c->is_array()) {
      for (const Json& e : c->get_ref<const Json::array_t&>()) {
        if (satisfies(op, compare(e, operand))) return true;
      }
    }
  }
  return false;
}

bool exists_flag(const Json& operand) {
  // Null, false and 0 ask for absence; e.g. {$exists: 0} holds only when the path resolved to no
  // candidate.
  if (operand.is_null()) return false;
  if (operand.is_boolean()) return operand.get<bool>();
  if (operand.is_number()) return operand.get<double>() != 0.0;
  return true;
}

// The first character of a UTF-8 text, whole.
std::string_view first_char(std::string_view s) {
  // Callers pass a non-empty view. The lead byte gives the sequence length, and std::min keeps a
  // cut-off sequence within bounds.
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return s.substr(0, std::min(n, s.size()));
}

bool is_logical(std::string_view key) {
  return logic::is_group(key) || key == "$expr";
}

// The matcher refuses a logical group that is not an array, and an empty
// "$nor"; an empty "$and" holds and an empty "$or" does not.
struct MatcherGroups {
  // Makes logic::groups_hold refuse a group that is not an array, through refuse_malformed.
  static constexpr logic::Malformed kMalformed = logic::Malformed::Refuse;

  [[noreturn]] static void refuse_malformed(const std::string& key) { fail("{} 需要数组", {key}); }
  static void check_items(logic::Group group, const Json::array_t& items) {
    if (group == logic::Group::Nor && items.empty()) fail("$nor 需要非空数组");
  }
};

}  // namespace

bool is_operator_object(const Json& cond) {
  // An empty object or an extended-JSON literal is compared as a value, not run as operators.
  if (!cond.is_object() || cond.empty() || bson::is_extended(cond)) return false;
  for (const auto& [k, v] : cond.get_ref<const Json::object_t&>()) {
    if (!k.empty() && k[0] == '$') return true;
  }
  return false;
}

Matcher::Matcher() = default;
Matcher::~Matcher() = default;

std::vector<const Json*>& Matcher::scratch() {
  // The vectors are held by unique_ptr, so when scratch_ grows for a deeper level, a vector that a
  // shallower level still reads stays in place.
  while (scratch_.size() <= depth_)
    scratch_.push_back(std::make_unique<std::vector<const Json*>>());
  auto& v = *scratch_[depth_];
  v.clear();
  return v;
}

bool Matcher::matches(const Json& doc, const Json& filter) {
  static const Json kNoVars = Json::object();
  return matches(doc, filter, kNoVars);
}

bool Matcher::matches(const Json& doc, const Json& filter, const Json& vars) {
  // A null filter means no filter, and every document matches it.
  if (filter.is_null()) return true;
  if (!filter.is_object()) {
    fail("filter 必须是对象或 null，收到 {}（拒绝静默按「无过滤」处理）", {type_name(filter)});
  }
  // Nesting is counted in depth_, and scratch() uses depth_ to give each level its own vector.
  DepthGuard guard(depth_, "过滤条件");
  return match_object(doc, filter, vars);
}

bool Matcher::logical_keys_pass(const Json& doc, const Json::object_t& map, const Json& vars) {
  MatcherGroups groups;
  auto holds = [&](const Json& f) { return matches(doc, f, vars); };
  // Each nested filter of a group is matched through matches with the same vars; the groups must
  // pass before $expr is evaluated.
  if (!logic::groups_hold(map, groups, holds)) return false;
  if (auto it = map.find("$expr"); it != map.end()) {
    Value result = evaluate(it->second, doc, vars, constants_);
    // $expr must yield a boolean; a number or null is refused, not taken by its truth.
    if (!result->is_boolean()) {
      fail("$expr 必须求值为布尔，收到 {}（拒绝静默按真值处理）", {type_name(*result)});
    }
    if (!result->get<bool>()) return false;
  }
  return true;
}

bool Matcher::match_object(const Json& doc, const Json& filter, const Json& vars) {
  const auto& map = filter.get_ref<const Json::object_t&>();
  if (map.empty()) return true;
  // Most filters have no key beginning with "$": the logical keys are
  // looked up only when one does.
  bool logical = std::any_of(map.begin(), map.end(), [](const auto& entry) {
    return !entry.first.empty() && entry.first[0] == '$';
  });
  // Logical keys are all checked before any field key, whatever their place in the object.
  if (logical && !logical_keys_pass(doc, map, vars)) return false;
  for (const auto& [key, cond] : map) {
    if (!key.empty() && key[0] == '$') {
      // Logical keys were handled above; any other key beginning with "$" at this level is
      // refused.
      if (is_logical(key)) continue;
      fail("不支持的过滤操作符: ${}（本地求值器仅支持顶层 $and/$or/$nor/$expr，拒绝静默丢弃）",
           {std::string_view(key).substr(1)});
    }
    // A scalar compared with a top-level key, the most frequent condition,
    // has at most one candidate and no operators.
    if (!cond.is_structured() && doc.is_object() && !key.empty() &&
        key.find('.') == std::string::npos) {
      const Json* value = find_key(doc, key);
      if (value == nullptr || !literal_match(*value, cond)) return false;
      continue;
    }
    // scratch() clears the vector for this depth, and it is reused for each field key; the
    // candidates point into doc.
    auto& candidates = scratch();
    resolve_path_candidates(doc, key, candidates);
    if (!cond_matches(candidates, cond)) return false;
  }
  return true;
}

bool Matcher::cond_matches(const std::vector<const Json*>& candidates, const Json& cond) {
  // A condition that is not an operator object, including an object with no "$" key, is a literal
  // matched against the candidates.
  if (!is_operator_object(cond)) return literal_hit(candidates, cond);
  DepthGuard guard(depth_, "过滤条件");
  for (const auto& [op, arg] : cond.get_ref<const Json::object_t&>()) {
    // Every operator of one condition must hold, e.g. {$gt: 1, $lt: 5} is a range.
    if (!run_operator(op, arg, cond, candidates)) return false;
  }
  return true;
}

bool Matcher::run_operator(const std::string& op, const Json& arg, const Json& cond,
                           const std::vector<const Json*>& candidates) {
  if (op == "$eq") return literal_hit(candidates, arg);
  if (op == "$ne") return !literal_hit(candidates, arg);
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    return compare_hit(op, candidates, arg);
  }
  if (op == "$in") return in_hit(candidates, arg, false);
  if (op == "$nin") return in_hit(candidates, arg, true);
  // $not negates the whole inner condition, which may itself be a literal or an operator object.
  if (op == "$not") return !cond_matches(candidates, arg);
  // $exists asks only whether the path resolved to any candidate, whatever its value.
  if (op == "$exists") return exists_flag(arg) ? !candidates.empty() : candidates.empty();
  if (op == "$options") {
    // $options on its own always holds; regex_hit reads it from the same condition and applies it.
    if (find_key(cond, "$regex") == nullptr) {
      fail("$options 出现在没有 $regex 的条件中，该修饰符无法生效");
    }
    return true;
  }
  if (op == "$regex") return regex_hit(cond, candidates);
  fail("不支持的过滤条件操作符: {}（本地求值器拒绝静默丢弃）", {op});
}

// The whole candidate is tried first, then each element of an array candidate. $nin negates the
// result, so it holds when nothing is a member, and also when there are no candidates.
bool Matcher::in_hit(const std::vector<const Json*>& candidates, const Json& operand, bool negate) {
  if (!operand.is_array()) {
    fail("{} 需要数组，收到 {}", {negate ? "$nin" : "$in", type_name(operand)});
  }
  bool hit = false;
  for (const Json* c : candidates) {
    if (member_of(*c, operand)) {
      hit = true;
      break;
    }
    if (c->is_array()) {
      for (const Json& e : c->get_ref<const Json::array_t&>()) {
        if (member_of(e, operand)) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
  }
  return negate ? !hit : hit;
}

bool Matcher::member_of(const Json& value, const Json& operand) {
  const auto& members = operand.get_ref<const Json::array_t&>();
  if (members.size() < kSortedMembersFrom) {
    for (const Json& m : members) {
      if (equal(value, m)) return true;
    }
    return false;
  }
  // Large operands (id lists) are sorted once and searched by halving.
  auto [it, fresh] = sorted_members_.try_emplace(&operand);
  if (fresh) {
    it->second.reserve(members.size());
    for (const Json& m : members) it->second.push_back(&m);
    std::sort(it->second.begin(), it->second.end(), ValueLess{});
  }
  return std::binary_search(it->second.begin(), it->second.end(), &value, ValueLess{});
}

const re2::RE2& Matcher::compiled(const std::string& pattern, const std::string& given) {
  // Keyed by the final pattern with its "(?flags)" prefix, so the same text with different options
  // is compiled on its own.
  auto it = regexes_.find(pattern);
  if (it != regexes_.end()) return *it->second;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  // Error logging is off; a bad pattern is reported through fail with the pattern as it was given.
  if (!re->ok()) fail("$regex 模式非法: {}（{}）", {given, re->error()});
  return *regexes_.emplace(pattern, std::move(re)).first->second;
}

bool Matcher::regex_hit(const Json& cond, const std::vector<const Json*>& candidates) {
  // regex_hit is reached only from a $regex key of this condition, so find_key finds it here.
  const Json& rx = *find_key(cond, "$regex");
  if (!rx.is_string()) fail("$regex 需要字符串模式，收到 {}", {type_name(rx)});
  const std::string& given = rx.get_ref<const std::string&>();
  std::string pattern = given;
  if (const Json* opts = find_key(cond, "$options"); opts != nullptr && !opts->is_null()) {
    if (!opts->is_string()) fail("$options 需要字符串，收到 {}", {type_name(*opts)});
    const std::string& flags = opts->get_ref<const std::string&>();
    for (std::size_t i = 0; i < flags.size(); ++i) {
      char c = flags[i];
      // Each byte is checked; the message shows the whole UTF-8 character that begins at the first
      // bad byte.
      if (c != 'i' && c != 'm' && c != 's') {
        fail("不支持的 $regex 修饰符: '{}'（本地求值器仅支持 i/m/s，拒绝静默）",
             {first_char(std::string_view(flags).substr(i))});
      }
    }
    // E.g. "^ab" with "im" becomes "(?im)^ab"; an empty or null $options leaves the pattern as it
    // was given.
    if (!flags.empty()) pattern = format("(?{}){}", {flags, given});
  }
  const re2::RE2& re = compiled(pattern, given);
  auto hit = [&](const Json& v) {
    // PartialMatch finds the pattern anywhere in the string; a candidate that is not a string
    // never matches.
    return v.is_string() && RE2::PartialMatch(v.get_ref<const std::string&>(), re);
  };
  for (const Json* c : candidates) {
    if (hit(*c)) return true;
    if (c->is_array()) {
      for (const Json& e : c->get_ref<const Json::array_t&>()) {
        if (hit(e)) return true;
      }
    }
  }
  return false;
}

bool matches(const Json& doc, const Json& filter) {
  // A matcher made for this call only, so nothing is cached from one call to the next.
  Matcher m;
  return m.matches(doc, filter);
}

}  // namespace varnel::local
