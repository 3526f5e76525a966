/*
 * Implements the value layer: a total order over JSON values that ranks extended-JSON objects like
 * BSON types, exact comparison of numbers across integers, doubles and number text, and
 * dotted-path reads, writes and removals. compare tries cheap same-kind cases first, then falls
 * back to bson_rank and compare_same_rank, which read number text through exact_number. The path
 * functions share split to peel off segments. Writes go through write_slot, which applies the same
 * kMaxDepth nesting limit that check_nesting, PathTree::add and DepthGuard apply to other input.
 */
#include "local/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "error.h"
#include "local/value_internal.h"

namespace varnel::local {

namespace {

using Object = Json::object_t;
using Array = Json::array_t;

// The key of a one-key object, or nothing.
const std::string* single_key(const Json& v) {
  // Only an object with exactly one member ranks by that member's key; any other object stays a
  // plain object.
  if (!v.is_object() || v.size() != 1) return nullptr;
  return &v.get_ref<const Object&>().begin()->first;
}

int rank_of_key(std::string_view key) {
  // Keys that are not "$" followed by at least one character, and unknown "$" keys, leave the
  // object plain (rank 5).
  if (key.size() < 2 || key[0] != '$') return 5;
  if (key == "$minKey") return 1;
  if (key == "$numberLong" || key == "$numberDecimal") return 3;
  if (key == "$binary") return 7;
  if (key == "$oid") return 8;
  if (key == "$date") return 10;
  if (key == "$timestamp") return 11;
  if (key == "$regularExpression") return 12;
  if (key == "$maxKey") return 13;
  return 5;
}

template <typename T>
int three_way(const T& a, const T& b) {
  // Needs only operator<, so it serves __int128, sizes and pairs alike.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_bytes(std::string_view a, std::string_view b) {
  // string_view::compare may return any magnitude; the result is narrowed to -1, 0 or 1.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_doubles(double a, double b) {
  bool an = std::isnan(a);
  bool bn = std::isnan(b);
  // NaN equals NaN and sorts below every other double, -infinity included, which keeps the order
  // total.
  if (an || bn) return an && bn ? 0 : (an ? -1 : 1);
  return three_way(a, b);
}

bool is_digit_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text of "$numberLong", else of "$numberDecimal", in an object; empty
// (no number) when neither holds a string.
std::string_view number_text(const Json& v) {
  const Json* text = find_key(v, "$numberLong");
  // A "$numberLong" that is not a string falls through to "$numberDecimal".
  if (text == nullptr || !text->is_string()) text = find_key(v, "$numberDecimal");
  return text != nullptr && text->is_string()
             ? std::string_view(text->get_ref<const std::string&>())
             : std::string_view();
}

// Wide enough for every signed and unsigned 64-bit integer.
using Wide = __int128;

// A number as compared: an integer exactly, or a double.
struct Exact {
  // Selects which of i and d holds the value; the other member is unused.
  bool integer;
  Wide i;
  double d;
};

// An integer against a double, by their exact values (no rounding of the
// integer to a double); NaN sorts below every number.
int compare_integer_double(Wide i, double d) {
  // An integer sorts above NaN, matching compare_doubles.
  if (std::isnan(d)) return 1;
  // Past +-2^127 the double is beyond every integer; below, its integral
  // part converts exactly.
  constexpr double kBound = 0x1p127;
  if (d >= kBound) return -1;
  // -2^127 itself is the smallest __int128, so it passes on to the exact conversion.
  if (d < -kBound) return 1;
  double whole = std::trunc(d);
  if (int c = three_way(i, static_cast<Wide>(whole))) return c;
  double rest = d - whole;
  // The integral parts are equal, so the fraction decides. Example: i = 3, d = 3.5 leaves rest
  // 0.5, so the integer is smaller. i = -3, d = -3.5 leaves rest -0.5, so the integer is larger.
  return rest > 0 ? -1 : (rest < 0 ? 1 : 0);
}

int compare_exact(const Exact& a, const Exact& b) {
  if (a.integer && b.integer) return three_way(a.i, b.i);
  if (a.integer) return compare_integer_double(a.i, b.d);
  // Swapping the operands negates the result.
  if (b.integer) return -compare_integer_double(b.i, a.d);
  return compare_doubles(a.d, b.d);
}

// The text of an extended number as an integer when it is one: an optional
// sign and digits, within the 64-bit range of either sign.
std::optional<Wide> integer_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!is_digit_text(digits)) return {};
  std::uint64_t magnitude = 0;
  // A magnitude above 2^64 - 1, such as "18446744073709551616", makes from_chars fail. The text is
  // then read as a double by the caller.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return {};
  Wide value = negative ? -static_cast<Wide>(magnitude) : static_cast<Wide>(magnitude);
  // Example: "-9223372036854775809" has a magnitude that fits 64 bits but lies below the signed
  // minimum, so it is refused. "18446744073709551615" passes as an unsigned-range value.
  if (value < std::numeric_limits<std::int64_t>::min()) return {};
  return value;
}

// A value of rank 3 read exactly: integers as integers, doubles as doubles,
// and the text of "$numberLong"/"$numberDecimal" as an integer when it is
// one that fits 64 bits, else as its double; an unreadable number is 0.
Exact exact_number(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return {true, v.get<std::int64_t>(), 0.0};
    case Json::value_t::number_unsigned:
      return {true, v.get<std::uint64_t>(), 0.0};
    case Json::value_t::number_float:
      return {false, 0, v.get<double>()};
    default:
      break;
  }
  std::string_view text = number_text(v);
  if (auto i = integer_text(text)) return {true, *i, 0.0};
  if (auto d = parse_number_text(text)) return {false, 0, *d};
  // Text that is neither an integer nor a number, or an object with no number text, compares as
  // the integer 0.
  return {true, 0, 0.0};
}

// A signed 64-bit reading: signed as is, unsigned within range as is,
// anything else 0.
std::int64_t as_int64(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

std::string_view string_or_empty(const Json* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                        : std::string_view();
}

// Callers pass values of the same rank, and that fixes the Json type each case reads: rank 4 is a
// string, 5 an object, 6 an array, 9 a boolean.
int compare_same_rank(int rank, const Json& a, const Json& b) {
  switch (rank) {
    case 3:
      return compare_exact(exact_number(a), exact_number(b));
    case 4:
      return compare_bytes(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    case 5: {
      const auto& x = a.get_ref<const Object&>();
      const auto& y = b.get_ref<const Object&>();
      auto i = x.begin();
      auto j = y.begin();
      // Members pair up in key order; the first differing key, and then the first differing value,
      // decides.
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = compare_bytes(i->first, j->first)) return c;
        if (int c = compare(i->second, j->second)) return c;
      }
      // A shorter object that agrees on all its members sorts first: {"a":1} < {"a":1,"b":0}.
      return i == x.end() ? (j == y.end() ? 0 : -1) : 1;
    }
    case 6: {
      const auto& x = a.get_ref<const Array&>();
      const auto& y = b.get_ref<const Array&>();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t k = 0; k < n; ++k) {
        if (int c = compare(x[k], y[k])) return c;
      }
      // With an equal prefix, the shorter array is lower.
      return three_way(x.size(), y.size());
    }
    case 7: {
      auto [a64, asub] = parts_view(a, "$binary", "base64", "subType");
      auto [b64, bsub] = parts_view(b, "$binary", "base64", "subType");
      // Binary values order by the length of their base64 text, then by subtype, then by the text
      // bytes.
      if (int c = three_way(a64.size(), b64.size())) return c;
      if (int c = compare_bytes(asub, bsub)) return c;
      return compare_bytes(a64, b64);
    }
    case 8:
      return compare_bytes(string_or_empty(find_key(a, "$oid")),
                           string_or_empty(find_key(b, "$oid")));
    case 9:
      return three_way(a.get<bool>(), b.get<bool>());
    case 10:
      // Only a "$date" holding an integer in the signed 64-bit range is read; any other form
      // counts as 0.
      return three_way(as_int64(find_key(a, "$date")), as_int64(find_key(b, "$date")));
    case 11:
      // Pairs compare by t, then by i.
      return three_way(ts_parts(a), ts_parts(b));
    case 12: {
      auto ra = parts_view(a, "$regularExpression", "pattern", "options");
      auto rb = parts_view(b, "$regularExpression", "pattern", "options");
      if (int c = compare_bytes(ra.first, rb.first)) return c;
      return compare_bytes(ra.second, rb.second);
    }
    // Ranks 1, 2 and 13 each hold a single value as far as order goes, so any two values of the
    // same rank are equal.
    default:  // minKey, null, maxKey
      return 0;
  }
}

// Only the capitals of text are folded, and only ASCII ones, so word must be given in lowercase.
bool equals_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Splits the first segment off a path that still has segments.
struct Segment {
  std::string_view head;
  std::string_view rest;
  // Set when no dot was found, and rest is then empty. "a." splits into head "a", an empty rest
  // and last false, so an empty key still follows.
  bool last;
};

// Splits at the first dot. The empty path gives an empty head marked last.
Segment split(std::string_view path) {
  // Segments are short: a plain loop beats a library search.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '.') return {path.substr(0, i), path.substr(i + 1), false};
  }
  return {path, {}, true};
}

// A non-empty path of one segment, the most frequent kind.
bool one_segment(std::string_view path) {
  return !path.empty() && split(path).last;
}

// A segment of digits read as an array index.
std::optional<std::size_t> array_index(std::string_view seg) {
  // Leading zeros are accepted, so "01" is index 1. Digit runs longer than 18 are never indices.
  if (!is_digit_text(seg) || seg.size() > 18) return {};
  std::size_t n = 0;
  std::from_chars(seg.data(), seg.data() + seg.size(), n);
  return n;
}

void collect(const Json& v, std::string_view path, bool has_segments,
             std::vector<const Json*>& out) {
  // has_segments tells an exhausted path apart from a remaining empty segment: after "a." the rest
  // is empty yet still names the key "".
  if (!has_segments) {
    out.push_back(&v);
    return;
  }
  Segment s = split(path);
  if (v.is_object()) {
    const auto& map = v.get_ref<const Object&>();
    auto it = map.find(s.head);
    if (it != map.end()) collect(it->second, s.rest, !s.last, out);
  } else if (v.is_array()) {
    const auto& arr = v.get_ref<const Array&>();
    if (auto idx = array_index(s.head); idx && *idx < arr.size()) {
      collect(arr[*idx], s.rest, !s.last, out);
    }
    // Every element is also searched with the whole remaining path, so nested arrays are entered
    // at each level. Example: path "0" on [[5]] yields [5] by index, then 5 by index inside that
    // element.
    for (const Json& e : arr) collect(e, path, true, out);
  }
}

bool remove_in(Json& v, std::string_view path) {
  Segment s = split(path);
  if (v.is_array()) {
    bool removed = false;
    // Each element takes the same path, and digit segments are not indices here. The result is
    // true when any element lost something.
    for (Json& e : v.get_ref<Array&>()) removed = remove_in(e, path) || removed;
    return removed;
  }
  if (!v.is_object()) return false;
  auto& map = v.get_ref<Object&>();
  auto it = map.find(s.head);
  if (it == map.end()) return false;
  if (!s.last) return remove_in(it->second, s.rest);
  map.erase(it);
  return true;
}

std::size_t segment_count(std::string_view path) {
  // The empty path counts as one segment.
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

[[noreturn]] void fail_too_deep(std::string_view what) {
  fail("{}嵌套超过上限 {} 层", {what, std::to_string(kMaxDepth)});
}

// Whether arrays and objects nest more than `limit` levels in the value.
bool nests_deeper(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  // With limit 0, even an empty array or object is too deep. Example: nests_deeper({"a":[1]}, 1)
  // is true, because the array is a second level.
  if (limit == 0) return true;
  // Iterating an object visits its values.
  for (const Json& e : value) {
    if (nests_deeper(e, limit - 1)) return true;
  }
  return false;
}

}  // namespace

int bson_rank(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return 9;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 3;
    case Json::value_t::string:
      return 4;
    case Json::value_t::array:
      return 6;
    case Json::value_t::object: {
      const std::string* key = single_key(value);
      return key == nullptr ? 5 : rank_of_key(*key);
    }
    default:
      // Null and any other type rank 2.
      return 2;
  }
}

int compare(const Json& a, const Json& b) {
  // Values of one plain kind, the most frequent comparisons, directly.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() && b.is_number_float()) {
      return compare_doubles(a.get<double>(), b.get<double>());
    }
    return compare_exact(exact_number(a), exact_number(b));
  }
  // Same-type pairs not handled here, such as objects, arrays and nulls, fall through to the ranks
  // below.
  if (a.type() == b.type()) {
    if (a.is_string()) {
      return compare_bytes(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    }
    if (a.is_boolean()) return three_way(a.get<bool>(), b.get<bool>());
  }
  int ra = bson_rank(a);
  int rb = bson_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  return compare_same_rank(ra, a, b);
}

void append_number_key(const Json& number, std::string& out) {
  Exact n = exact_number(number);
  if (!n.integer) {
    double d = n.d;
    // Every NaN gets one text, matching compare, which treats NaNs as equal.
    if (std::isnan(d)) {
      out += "nan";
      return;
    }
    // An integral double that some integer equals takes that integer's text.
    if (d != std::trunc(d) || d < -0x1p63 || d >= 0x1p64) {
      // Fractional and out-of-range doubles, infinities included, get an 'f' prefix, so their text
      // cannot match an integer's text.
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      out += 'f';
      out.append(buf, res.ptr);
      return;
    }
    // Example: 2.0 and the integer 2 both write "2", and -0.0 writes "0" like 0.
    n.i = static_cast<Wide>(d);
  }
  // Within [-2^63, 2^64): the magnitude fits 64 bits.
  if (n.i < 0) out += '-';
  // Negating -2^63 in 128 bits gives 2^63, which fits the unsigned magnitude.
  auto magnitude = static_cast<std::uint64_t>(n.i < 0 ? -n.i : n.i);
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  out.append(buf, res.ptr);
}

std::optional<double> parse_number_text(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // The sign is taken from the original text and applied after parsing the body, so "-inf" and
  // "-1e400" both come out as negative infinity.
  bool negative = !text.empty() && text[0] == '-';
  if (equals_word(body, "inf") || equals_word(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // nan ignores any sign.
  if (equals_word(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return {};
  // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" fail.
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exp_start) return {};
  }
  // Anything left over, such as "1x" or a second point, fails.
  if (i != body.size()) return {};
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Past the double range: the C library gives the infinity or zero.
    value = std::strtod(std::string(body).c_str(), nullptr);
  }
  // Example: "-2.5" parses the body "2.5" and returns -2.5.
  return negative ? -value : value;
}

std::optional<double> as_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      // Integers past 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return parse_number_text(number_text(value));
  }
}

std::pair<std::int64_t, std::int64_t> ts_parts(const Json& value) {
  const Json* ts = find_key(value, "$timestamp");
  // A missing or malformed "$timestamp" reads as {0, 0}, and parts that are not integers read as
  // 0.
  if (ts == nullptr || !ts->is_object()) return {0, 0};
  return {as_int64(find_key(*ts, "t")), as_int64(find_key(*ts, "i"))};
}

std::pair<std::string_view, std::string_view> parts_view(const Json& v, std::string_view key,
                                                         std::string_view first,
                                                         std::string_view second) {
  const Json* inner = find_key(v, key);
  // Empty views stand for any missing part.
  if (inner == nullptr || !inner->is_object()) return {};
  return {string_or_empty(find_key(*inner, first)), string_or_empty(find_key(*inner, second))};
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      // Any other type, null included, is named "null".
      return "null";
  }
}

const Json* get_path(const Json& value, std::string_view path) {
  const Json* cur = &value;
  if (path.empty()) return cur;
  if (one_segment(path)) return find_key(value, path);
  while (true) {
    Segment s = split(path);
    // Only objects are walked, so an array on the way gives nullptr, unlike
    // resolve_path_candidates. Example: "a.b" on {"a":[{"b":1}]} finds nothing.
    if (!cur->is_object()) return nullptr;
    const auto& map = cur->get_ref<const Object&>();
    auto it = map.find(s.head);
    if (it == map.end()) return nullptr;
    cur = &it->second;
    if (s.last) return cur;
    path = s.rest;
  }
}

Json* get_path(Json& value, std::string_view path) {
  // The const lookup returns a pointer into value, which the caller holds as non-const, so
  // removing the constness yields the writable entry.
  return const_cast<Json*>(get_path(static_cast<const Json&>(value), path));
}

namespace {

// The entry a write of x at the path fills, created null (and `fresh` set)
// when missing; refuses what set_path refuses.
Json& write_slot(Json& value, std::string_view path, const Json& x, Through through, bool& fresh) {
  if (path.empty()) fail("写入路径不能为空（空路径会整体替换文档，拒绝静默覆盖）");
  // A short path of a scalar cannot nest too deep: most writes skip the count.
  if (path.size() >= kMaxDepth || x.is_structured()) {
    std::size_t segments = segment_count(path);
    // segments is tested first, so the subtraction kMaxDepth - segments cannot wrap below zero.
    // The path's segments plus the nesting of x must stay within the limit.
    if (segments > kMaxDepth || nests_deeper(x, kMaxDepth - segments)) {
      fail("写入路径 \"{}\" 会使文档嵌套超过上限 {} 层", {path, std::to_string(kMaxDepth)});
    }
  }
  Json* cur = &value;
  std::string_view rest = path;
  while (true) {
    // With kReplace, any non-object met, including a null slot or the document itself, becomes an
    // empty object and the walk continues.
    if (!cur->is_object() && through == Through::kReplace) *cur = Json::object();
    if (!cur->is_object()) {
      // walked is the prefix already traversed, without its trailing dot; it names where the write
      // stopped.
      std::string_view walked = path.substr(0, path.size() - rest.size());
      if (!walked.empty()) walked.remove_suffix(1);
      fail("写入路径 \"{}\" 途经的 \"{}\" 是 {} 而不是对象（拒绝静默覆盖已有数据）",
           {path, walked.empty() ? std::string_view("（文档本身）") : walked, type_name(*cur)});
    }
    Segment s = split(rest);
    auto& map = cur->get_ref<Object&>();
    // lower_bound gives both the match test and the insertion hint, so a missing key costs a
    // single search.
    auto it = map.lower_bound(s.head);
    bool found = it != map.end() && it->first == s.head;
    if (s.last) {
      // fresh tells set_path the slot was created. A new null entry compares equal to a null x,
      // yet the document did change.
      fresh = !found;
      return found ? it->second : map.emplace_hint(it, s.head, nullptr)->second;
    }
    if (!found) it = map.emplace_hint(it, s.head, Json::object());
    cur = &it->second;
    rest = s.rest;
  }
}

}  // namespace

bool set_path(Json& value, std::string_view path, Json&& x, Through through) {
  bool fresh = false;
  // x is checked for depth here, before it is moved from.
  Json& slot = write_slot(value, path, x, through, fresh);
  bool changed = fresh || compare(slot, x) != 0;
  slot = std::move(x);
  return changed;
}

bool set_path(Json& value, std::string_view path, const Json& x, Through through) {
  bool fresh = false;
  Json& slot = write_slot(value, path, x, through, fresh);
  bool changed = fresh || compare(slot, x) != 0;
  // copy_into reuses the slot's existing storage where the shapes match.
  copy_into(slot, x);
  return changed;
}

void check_nesting(const Json& value, std::size_t above) {
  // above is tested first, so kMaxDepth - above cannot wrap around.
  if (above > kMaxDepth || nests_deeper(value, kMaxDepth - above)) fail_too_deep("文档");
}

void PathTree::add(std::string_view path) {
  // The empty path counts as one segment and marks the root whole.
  if (segment_count(path) > kMaxDepth) {
    fail("路径 \"{}\" 的段数超过上限 {}", {path, std::to_string(kMaxDepth)});
  }
  PathTree* node = this;
  if (!path.empty()) {
    while (true) {
      std::size_t dot = path.find('.');
      std::string_view head = path.substr(0, dot);
      auto it = node->children.find(head);
      // std::less<> lets find take the string_view segment directly; a string is built only for a
      // new child.
      if (it == node->children.end())
        it = node->children.emplace(std::string(head), PathTree{}).first;
      node = &it->second;
      if (dot == std::string_view::npos) break;
      path = path.substr(dot + 1);
    }
  }
  // Adding a path again, or a path below one already whole, only sets flags; children below a
  // whole node are kept.
  node->whole = true;
}

void copy_into(Json& target, const Json& source) {
  if (target.type() != source.type()) {
    target = source;
    return;
  }
  switch (source.type()) {
    case Json::value_t::object: {
      auto& t = target.get_ref<Object&>();
      auto it = t.begin();
      // Both maps are sorted by key, so one merge pass suffices. Example: target {a,b,d} and
      // source {b,c}: a is erased, b is refilled, c is inserted before d, and the tail erase
      // removes d.
      for (const auto& [key, value] : source.get_ref<const Object&>()) {
        while (it != t.end() && it->first < key) it = t.erase(it);
        if (it == t.end() || it->first != key) it = t.emplace_hint(it, key, nullptr);
        copy_into(it->second, value);
        ++it;
      }
      t.erase(it, t.end());
      return;
    }
    case Json::value_t::array: {
      auto& t = target.get_ref<Array&>();
      const auto& s = source.get_ref<const Array&>();
      // resize keeps the leading elements, whose storage is then refilled.
      t.resize(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) copy_into(t[i], s[i]);
      return;
    }
    case Json::value_t::string:
      // Assigning into the existing string reuses its buffer.
      target.get_ref<std::string&>() = source.get_ref<const std::string&>();
      return;
    default:
      target = source;
  }
}

bool remove_path(Json& value, std::string_view path) {
  // The empty path removes nothing and reports false.
  return !path.empty() && remove_in(value, path);
}

void remove_object_path(Json& value, std::string_view path) {
  if (path.empty()) return;
  std::size_t dot = path.rfind('.');
  // The parent is reached through objects only: "a.b.c" looks up "a.b" and erases its key "c". A
  // missing or non-object parent leaves the value as is.
  Json* parent = dot == std::string_view::npos ? &value : get_path(value, path.substr(0, dot));
  if (parent == nullptr || !parent->is_object()) return;
  auto& map = parent->get_ref<Object&>();
  auto it = map.find(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (it != map.end()) map.erase(it);
}

const Json& null_value() {
  // One shared null, built on first use, lives for the rest of the run.
  static const Json kNull;
  return kNull;
}

const Json& member_or_null(const Json& obj, std::string_view key) {
  const Json* v = find_key(obj, key);
  return v == nullptr ? null_value() : *v;
}

DepthGuard::DepthGuard(std::size_t& depth, std::string_view what) : depth_(depth) {
  // The check comes before the increment. A guard that throws has not incremented, and since its
  // destructor does not run, the count stays balanced.
  if (depth_ >= kMaxDepth) fail_too_deep(what);
  ++depth_;
}

void resolve_path_candidates(const Json& value, std::string_view path,
                             std::vector<const Json*>& out) {
  // Most paths are one key of an object.
  if (value.is_object() && one_segment(path)) {
    const auto& map = value.get_ref<const Object&>();
    if (auto it = map.find(path); it != map.end()) out.push_back(&it->second);
    return;
  }
  // The empty path yields the value itself.
  collect(value, path, !path.empty(), out);
}

}  // namespace varnel::local
