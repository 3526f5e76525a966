// The top-level keys of a document that filters and expressions may read,
// as the key-access analysis (access.h) collects them. The bound is exact
// or larger, never smaller.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "types.h"

namespace varnel::local {

// A set of top-level document keys, or every key.
class KeySet {
 public:
  bool all() const { return all_; }
  // The keys, in ascending byte order; meaningless when all().
  const std::set<std::string, std::less<>>& keys() const { return keys_; }

  void add(std::string_view key);
  // The first segment of a dotted path; the empty path designates the
  // whole document.
  void add_path(std::string_view path);
  void add_all();

 private:
  bool all_ = false;
  std::set<std::string, std::less<>> keys_;
};

// Adds the keys an expression may read from the current document.
void add_expression_reads(const Json& expr, KeySet& keys);

// Adds the field keys anywhere in a filter, through "$and"/"$or"/"$nor",
// plus the references of "$expr".
void add_filter_reads(const Json& filter, KeySet& keys);

}  // namespace varnel::local
