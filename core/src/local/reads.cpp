#include "local/reads.h"

#include "logic.h"

namespace varnel::local {

void KeySet::add(std::string_view key) {
  if (!all_ && keys_.find(key) == keys_.end()) keys_.emplace(key);
}

void KeySet::add_path(std::string_view path) {
  if (path.empty()) {
    add_all();
  } else {
    add(path.substr(0, path.find('.')));
  }
}

void KeySet::add_all() {
  all_ = true;
  keys_.clear();
}

namespace {

// Walks below this depth give up and count every key as read.
bool too_deep(std::size_t depth, KeySet& keys) {
  if (depth <= kMaxDepth) return false;
  keys.add_all();
  return true;
}

void add_expression_reads(const Json& expr, KeySet& keys, std::size_t depth) {
  if (keys.all() || too_deep(depth, keys)) return;
  if (expr.is_string()) {
    // "$path" reads the document ("$" alone the whole of it); "$$name"
    // reads a variable.
    std::string_view s = expr.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '$' && (s.size() < 2 || s[1] != '$')) keys.add_path(s.substr(1));
  } else if (expr.is_array() || expr.is_object()) {
    // Object keys are operator names or output names, never references.
    for (const Json& e : expr) add_expression_reads(e, keys, depth + 1);
  }
}

// Field keys anywhere in a filter, through "$and"/"$or"/"$nor", plus the
// references of "$expr". Operator parts of a condition read nothing but
// the candidates of their own path. A group that is not an array and a
// node that is not an object read nothing; past the depth bound an object
// counts every key as read.
struct FilterReads {
  static constexpr logic::Malformed kMalformed = logic::Malformed::Skip;
  static constexpr bool kIntoNot = false;
  static constexpr std::size_t kMaxDepth = varnel::kMaxDepth;
  KeySet& keys;

  void too_deep(const Json& node) {
    if (node.is_object()) keys.add_all();
  }
  bool leaf(const std::string& key, const Json& cond, logic::Scope scope) {
    if (key == "$expr") {
      add_expression_reads(cond, keys, scope.depth + 1);
    } else if (key.empty() || key[0] != '$') {
      keys.add_path(key);
    }
    return false;
  }
  static bool other(const Json&, logic::Scope) { return false; }
};

}  // namespace

void add_expression_reads(const Json& expr, KeySet& keys) {
  add_expression_reads(expr, keys, 0);
}

void add_filter_reads(const Json& filter, KeySet& keys) {
  FilterReads reads{keys};
  logic::visit(filter, reads);
}

}  // namespace varnel::local
