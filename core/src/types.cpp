/*
 * Helpers over nlohmann JSON values and UTF-8 text used across the modules: key lookup,
 * truthiness, integer and string extraction, compact printing, bottom-up release of nested values,
 * and white-space trimming and splitting. The white-space helpers all rest on white_space_len,
 * which recognises one character at the start of a text from its UTF-8 bytes.
 * trailing_white_space_len reuses it on the last one to three bytes.
 */
#include "types.h"

#include <algorithm>

namespace varnel {

namespace {

// The length in bytes of the white-space character that `text` begins
// with, or 0.
std::size_t white_space_len(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // ASCII tab through carriage return (0x09-0x0D) and space are each one byte.
  if (lead == ' ' || (lead >= '\t' && lead <= '\r')) return 1;
  // NEL U+0085 and no-break space U+00A0 are the two-byte forms C2 85 and C2 A0.
  if (lead == 0xc2) return text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
  // Every remaining white-space character lies between U+1680 and U+3000, whose three-byte forms
  // begin with E1 to E3. Both following bytes must be continuation bytes of the form 10xxxxxx.
  if (lead < 0xe1 || lead > 0xe3 || text.size() < 3) return 0;
  if ((byte(1) & 0xc0) != 0x80 || (byte(2) & 0xc0) != 0x80) return 0;
  // Decodes the three bytes: for E3 80 80 this gives (3 << 12) | (0 << 6) | 0 = 0x3000, the
  // ideographic space.
  auto cp =
      static_cast<char32_t>(((lead & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu));
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return space ? 3 : 0;
}

// The length of the white-space character that `text` ends with, or 0.
// Lead bytes never occur inside a character, so a match is a whole one.
std::size_t trailing_white_space_len(std::string_view text) {
  // Tries the last 1, 2 and 3 bytes. For "a" C2 A0, the last byte A0 alone matches nothing, and
  // the last two bytes give 2.
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (white_space_len(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

// Below this depth release leaves the rest to the destructor, which needs
// no recursion.
constexpr std::size_t kReleaseDepth = 64;

void release_children(Json& value, std::size_t depth) {
  // Children are emptied before their container is cleared, so each clear() frees only values that
  // are already empty.
  if (depth >= kReleaseDepth) return;
  if (value.is_object()) {
    auto& obj = value.get_ref<Json::object_t&>();
    for (auto& [key, v] : obj) release_children(v, depth + 1);
    obj.clear();
  } else if (value.is_array()) {
    auto& arr = value.get_ref<Json::array_t&>();
    for (auto& v : arr) release_children(v, depth + 1);
    arr.clear();
  }
}

}  // namespace

// Assigning null afterwards frees the emptied top container together with whatever lay past the
// depth limit.
void release(Json& value) {
  release_children(value, 0);
  value = nullptr;
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // discarded, the parser's marker for a filtered-out value, reads as false like null.
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN compares unequal: true
    case Json::value_t::string:
      return !value.get_ref<const Json::string_t&>().empty();
    // Objects, arrays and binary values.
    default:
      return true;
  }
}

std::string compact_json(const Json& value) {
  // Indent -1 gives one line with no spaces, false leaves non-ASCII unescaped, and replace writes
  // U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* find_key(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool is_truthy_key(const Json& obj, std::string_view key) {
  const Json* v = find_key(obj, key);
  return v != nullptr && is_truthy(*v);
}

const std::string* non_empty_string(const Json* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

std::optional<std::int64_t> as_int64(const Json& v) {
  // nlohmann parses non-negative integer literals as unsigned, so this is the common path; 2^63
  // and above give nullopt.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool contains_name(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Characters are stripped one at a time until the first and last are not white space; an all-space
// text becomes empty.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_white_space_len(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of white space closes at most one part, so "a  b" gives "a" and "b", while an empty or
    // all-space text gives none.
    if (std::size_t n = white_space_len(text.substr(i))) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) parts.push_back(text.substr(start, i - start));
  return parts;
}

}  // namespace varnel
