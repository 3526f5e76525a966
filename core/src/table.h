// Constant tables looked up by name: the backend spellings, the naming
// target keywords, and the operators, stages and accumulators the local
// evaluator dispatches through. An entry is anything with a `name` member
// that compares with a std::string_view.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

namespace varnel {

// The first entry of `table` called `name`; nullptr when there is none.
template <typename Table>
auto find_named(const Table& table, std::string_view name) -> decltype(std::data(table)) {
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The names of the entries in table order, each after `prefix`, separated
// by "/": the list a refusal of an unknown name gives.
template <typename Table>
std::string joined_names(const Table& table, std::string_view prefix = {}) {
  std::string out;
  for (const auto& entry : table) {
    if (!out.empty()) out += '/';
    out += prefix;
    out += entry.name;
  }
  return out;
}

}  // namespace varnel
