/*
 * Builds and parses the output names of relation-predicate lookups: a prefix, a counter, a
 * separator and the relation name. The reader finds the relation after the first separator past
 * the prefix, which the digits of the counter never contain.
 */
#include "markers.h"

#include "error.h"

namespace varnel::markers {

namespace {

constexpr std::string_view kPredicatePrefix = "__rp";
constexpr std::string_view kNestedPrefix = "__rn";
constexpr std::string_view kSeparator = "__";

std::string numbered(std::string_view prefix, std::size_t n, std::string_view relation) {
  return format("{}{}{}{}", {prefix, std::to_string(n), kSeparator, relation});
}

}  // namespace

std::string relation_predicate_as(std::size_t i, std::string_view relation) {
  return numbered(kPredicatePrefix, i, relation);
}

std::string nested_relation_as(std::size_t j, std::string_view relation) {
  return numbered(kNestedPrefix, j, relation);
}

bool is_relation_predicate_as(std::string_view as) {
  return as.starts_with(kPredicatePrefix);
}

std::optional<std::string_view> nested_relation_name(std::string_view as) {
  if (!as.starts_with(kNestedPrefix)) return std::nullopt;
  std::string_view rest = as.substr(kNestedPrefix.size());
  std::size_t sep = rest.find(kSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  // For "__rn0__comments" the rest is "0__comments"; the separator sits at 1, so the name starts
  // at 3.
  return rest.substr(sep + kSeparator.size());
}

}  // namespace varnel::markers
