// The walk over the logical tree of a condition: "$and", "$or" and "$nor"
// groups (and, where the caller says so, "$not") around the entries that
// test fields. Every module that reads a condition walks it here, so the
// depth bound and the handling of a malformed group are the caller's
// explicit choices rather than a property of each copy of the recursion.
//
// A walk is parameterised by a caller type that states its choices:
//
//   static constexpr Malformed kMalformed;   // a group whose value is not an array
//   [[noreturn]] void refuse_malformed(const std::string& key);  // with Refuse
//   static constexpr std::size_t kMaxDepth;  // the deepest Scope::depth walked
//   void too_deep(const Json& node);  // a node past kMaxDepth: throws, or the
//                                     // walk passes the node by
//
// and the hooks of the walk it runs (see visit, map and groups_hold). The
// hooks are resolved at compile time: a walk costs no indirect call per node.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types.h"

namespace varnel::logic {

enum class Group : unsigned char { And, Or, Nor };

// The group a key opens: "$and", "$or" or "$nor".
constexpr std::optional<Group> group_of(std::string_view key) {
  if (key == "$and") return Group::And;
  if (key == "$or") return Group::Or;
  if (key == "$nor") return Group::Nor;
  return std::nullopt;
}

constexpr bool is_group(std::string_view key) {
  return group_of(key).has_value();
}

// How a walk meets a logical group whose value is not an array.
enum class Malformed : unsigned char {
  Refuse,  // the caller's refuse_malformed(key) throws
  Skip,    // not walked into: visit ignores the entry, map copies it as it is
};

// Where a node sits: the condition itself is at depth 0, each group element
// (and a walked "$not" value) one level deeper; `under_or` when an "$or" or
// "$nor" encloses it.
struct Scope {
  std::size_t depth = 0;
  bool under_or = false;

  constexpr Scope inside(Group group) const { return {depth + 1, under_or || group != Group::And}; }
  constexpr Scope deeper() const { return {depth + 1, under_or}; }
};

namespace detail {

// The array of a group entry; nullptr when a Skip walk passes it by.
template <class Caller>
const Json::array_t* group_items(const std::string& key, const Json& value, Caller& caller) {
  if (value.is_array()) return &value.get_ref<const Json::array_t&>();
  if constexpr (Caller::kMalformed == Malformed::Refuse) caller.refuse_malformed(key);
  return nullptr;
}

// False for a node past the bound that the caller lets the walk pass by.
template <class Caller>
bool within_bound(const Json& node, Scope scope, Caller& caller) {
  if (scope.depth <= Caller::kMaxDepth) return true;
  caller.too_deep(node);
  return false;
}

}  // namespace detail

// Visits, in key order, every entry of the condition's objects that the
// walk does not enter: `caller.leaf(key, value, scope)`. The walk enters
// group elements and, when `Caller::kIntoNot`, the value of "$not". A node
// that is not an object goes to `caller.other(node, scope)`. Either hook
// returns true to end the walk, which then returns true.
template <class Caller>
bool visit(const Json& node, Caller& caller, Scope scope = {}) {
  if (!detail::within_bound(node, scope, caller)) return false;
  if (!node.is_object()) return caller.other(node, scope);
  for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) {
    if (auto group = group_of(key)) {
      const auto* items = detail::group_items(key, value, caller);
      if (items == nullptr) continue;
      for (const Json& e : *items) {
        if (visit(e, caller, scope.inside(*group))) return true;
      }
    } else if (Caller::kIntoNot && key == "$not") {
      if (visit(value, caller, scope.deeper())) return true;
    } else if (caller.leaf(key, value, scope)) {
      return true;
    }
  }
  return false;
}

// The condition with its groups kept and each other entry replaced by what
// `caller.leaf(key, value, out, scope)` adds to the output object `out`. A
// node that is not an object becomes `caller.other(node, scope)`. "$not" is
// an entry like any other. Past the bound the caller's too_deep must throw.
template <class Caller>
Json map(const Json& node, Caller& caller, Scope scope = {}) {
  detail::within_bound(node, scope, caller);
  if (!node.is_object()) return caller.other(node, scope);
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) {
    if (auto group = group_of(key)) {
      const auto* items = detail::group_items(key, value, caller);
      if (items == nullptr) {
        obj.emplace(key, value);
        continue;
      }
      Json mapped = Json::array();
      auto& arr = mapped.get_ref<Json::array_t&>();
      arr.reserve(items->size());
      for (const Json& e : *items) arr.push_back(map(e, caller, scope.inside(*group)));
      obj.emplace(key, std::move(mapped));
    } else {
      caller.leaf(key, value, obj, scope);
    }
  }
  return out;
}

// Whether the groups of an object node hold, taken in the order "$and",
// "$or", "$nor" whatever the key order: an "$and" when every element holds,
// an "$or" when one does, a "$nor" when none does; `holds(element)` decides
// an element, and the walk stops at the first element that settles the
// answer. The depth of the elements is the caller's to bound, as `holds`
// recurses. A caller with `check_items(group, items)` sees each group's
// elements before they are tested.
template <class Caller, class Holds>
bool groups_hold(const Json::object_t& node, Caller& caller, Holds&& holds) {
  for (Group group : {Group::And, Group::Or, Group::Nor}) {
    static constexpr std::string_view kKeys[] = {"$and", "$or", "$nor"};
    auto it = node.find(kKeys[static_cast<int>(group)]);
    if (it == node.end()) continue;
    const auto* items = detail::group_items(it->first, it->second, caller);
    if (items == nullptr) continue;
    if constexpr (requires { caller.check_items(group, *items); }) {
      caller.check_items(group, *items);
    }
    if (group == Group::And) {
      for (const Json& e : *items) {
        if (!holds(e)) return false;
      }
    } else {
      bool any = false;
      for (const Json& e : *items) {
        if (holds(e)) {
          any = true;
          break;
        }
      }
      if (any == (group == Group::Nor)) return false;
    }
  }
  return true;
}

}  // namespace varnel::logic
