// The value layer of the local evaluator: the total order of JSON values
// (with the extended-JSON forms), reading numbers, and dotted paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.h"

namespace varnel::local {

// The type rank, first criterion of the order: 1 minKey, 2 null, 3 numbers
// (and "$numberLong"/"$numberDecimal"), 4 strings, 5 other objects, 6
// arrays, 7 binary, 8 ObjectId, 9 booleans, 10 dates, 11 timestamps, 12
// regular expressions, 13 maxKey. Only the key of a one-key object counts.
int bson_rank(const Json& value);

// Total preorder over values: negative, zero or positive. Numbers compare
// by their exact values: integers (signed or unsigned 64-bit, and the text
// of "$numberLong"/"$numberDecimal" when it is such an integer) with
// integers and with doubles without rounding; NaN equals NaN and sorts
// below every other number.
int compare(const Json& a, const Json& b);
inline bool equal(const Json& a, const Json& b) {
  return compare(a, b) == 0;
}

// Appends the text that identifies a number (a value of rank 3) for hashing:
// two numbers have the same text exactly when compare finds them equal.
void append_number_key(const Json& number, std::string& out);

// A null value to point at where a missing value reads as null.
const Json& null_value();

// The value under `key` in the object `obj`; null_value() when it is absent.
const Json& member_or_null(const Json& obj, std::string_view key);

// Strict-weak-ordering adaptor for sorted containers of values.
struct ValueLess {
  bool operator()(const Json& a, const Json& b) const { return compare(a, b) < 0; }
  bool operator()(const Json* a, const Json* b) const { return compare(*a, *b) < 0; }
};

// A number's value as a double; "$numberLong" then "$numberDecimal" text of
// an object; nothing otherwise or when the text is not a number.
std::optional<double> as_number(const Json& value);

// Parses the number text of the extended forms: sign, digits with an
// optional point and exponent, or inf/infinity/nan in any case.
std::optional<double> parse_number_text(std::string_view text);

// "null", "bool", "number", "string", "array" or "object".
std::string_view type_name(const Json& value);

// Dotted paths: segments split at every "."; the empty path has none and
// designates the value itself. Segments are object keys.
const Json* get_path(const Json& value, std::string_view path);
Json* get_path(Json& value, std::string_view path);

// What a write does with a value that is not an object on its path.
enum class Through : std::uint8_t {
  kRefuse,   // refuses the write: a stored value is never lost to a write below it
  kReplace,  // replaces it by an empty object: a pipeline row is output only
};

// Writes x at the path, creating missing intermediate objects. Refuses the
// empty path, a path that meets anything but an object on its way (unless
// `through` replaces it), and a write that would nest the document deeper
// than kMaxDepth levels. Returns whether the value changed under compare. A
// copied value reuses the storage of the one it replaces.
bool set_path(Json& value, std::string_view path, Json&& x, Through through = Through::kRefuse);
bool set_path(Json& value, std::string_view path, const Json& x,
              Through through = Through::kRefuse);

// Fails when `value`, placed `above` levels down in a document, would make
// it nest arrays and objects deeper than kMaxDepth levels.
void check_nesting(const Json& value, std::size_t above);

// A set of dotted paths as a tree of segments. A node marked whole stands
// for everything below it; the empty path marks the root.
struct PathTree {
  bool whole = false;
  std::map<std::string, PathTree, std::less<>> children;

  // Refuses a path of more than kMaxDepth segments.
  void add(std::string_view path);
};

// target = source, reusing target's storage where both have the same
// shape (a buffer refilled for every document allocates little).
void copy_into(Json& target, const Json& source);

// Removes the path; arrays met on the way are entered (every element).
// Returns whether anything was removed.
bool remove_path(Json& value, std::string_view path);

// Removes the last key of a path reached through objects only.
void remove_object_path(Json& value, std::string_view path);

// The values a path designates in filters and lookups: arrays met on the
// way are entered element by element, and a segment of digits applied to
// an array also designates that element. Appends borrowed pointers.
void resolve_path_candidates(const Json& value, std::string_view path,
                             std::vector<const Json*>& out);

// Counts the nesting of a walk over outside input (filters, expressions,
// pipelines) and refuses to go deeper than kMaxDepth levels.
class DepthGuard {
 public:
  DepthGuard(std::size_t& depth, std::string_view what);
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

}  // namespace varnel::local
