// The value model shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel {

// A JSON value: null, boolean, number (int64, uint64 or double), string,
// array or object. Objects keep their keys in ascending byte order.
using Json = nlohmann::json;

// Deepest nesting of arrays and objects accepted from outside. Every
// recursive walk over outside input stays within a small multiple of it.
inline constexpr std::size_t kMaxDepth = 512;

// The flag reading of a value: null is false, a boolean is itself, a number
// is true unless zero (NaN is true), a string unless empty, arrays and
// objects always.
bool is_truthy(const Json& value);

// `is_truthy` of obj[key]; a missing key (or a non-object) is false.
bool is_truthy_key(const Json& obj, std::string_view key);

// Empties a value, nested values first. Cheaper than letting a large value
// go out of scope: the destructor of a container moves every nested value
// onto a heap-allocated stack before freeing it, while a container emptied
// bottom-up is freed directly. `value` is left null.
void release(Json& value);

// The compact JSON text of a value, as messages quote it.
std::string compact_json(const Json& value);

// obj[key] when obj is an object holding key, else nullptr.
const Json* find_key(const Json& obj, std::string_view key);

// The text of v when it is a non-empty string, else nullptr.
const std::string* non_empty_string(const Json* v);

// The value of an integer that fits a signed 64-bit integer; nullopt for
// larger integers, floating numbers and every other type.
std::optional<std::int64_t> as_int64(const Json& v);

// The string elements of an array, in order; others are dropped. A
// non-array gives none.
std::vector<std::string> string_elements(const Json& array);

// Whether `name` is one of the texts of `list`.
bool contains_name(const std::vector<std::string>& list, std::string_view name);

// White space is every character of the Unicode White_Space property
// (ASCII tab to carriage return and space, NEL, no-break spaces, the
// U+2000 block spaces, line and paragraph separators, ideographic space).
//
// The UTF-8 text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The non-empty runs of text between white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace varnel
