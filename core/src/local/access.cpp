#include "local/access.h"

#include "error.h"
#include "local/pipeline.h"
#include "local/update.h"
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

bool is_update_operator(std::string_view op) {
  return op == "$set" || op == "$unset" || op == "$setOnInsert" || op == "$inc";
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

void add_filter_reads(const Json& filter, KeySet& keys) {
  FilterReads reads{keys};
  logic::visit(filter, reads);
}

void add_sort_reads(const Json& body, KeySet& keys) {
  if (body.is_object()) {
    for (const auto& [path, dir] : body.get_ref<const Json::object_t&>()) keys.add_path(path);
  } else if (body.is_array()) {
    for (const Json& pair : body) {
      if (pair.is_array() && !pair.empty() && pair[0].is_string()) {
        keys.add_path(pair[0].get_ref<const std::string&>());
      }
    }
  }
}

// A projection that is refused reads nothing: it fails on the first
// document it meets.
void add_projection_reads(const Json& body, KeySet& keys) {
  try {
    Projection::plain(body).add_reads(keys);
  } catch (const CoreError&) {
  }
}

// The stages after the leading "$match" ones, from `first` on, whose use
// of the documents is bounded here; any other stage, and the rows it
// passes on, may use every key.
void add_pipeline_reads(const Json::array_t& stages, std::size_t first, KeySet& keys) {
  for (std::size_t i = first; i < stages.size(); ++i) {
    const Json& stage = stages[i];
    if (!stage.is_object() || stage.size() != 1) return;  // refused there
    const std::string& name = stage.begin().key();
    const Json& body = stage.begin().value();
    if (name == "$match") {
      add_filter_reads(body, keys);
    } else if (name == "$sort") {
      add_sort_reads(body, keys);
    } else if (name == "$skip" || name == "$limit") {
      // no field use
    } else if (name == "$project") {
      // Unless it keeps the rows as they are, the rows after it are made
      // from what it read.
      try {
        Projection p = Projection::stage(body);
        if (p.keeps_document()) continue;
        p.add_reads(keys);
      } catch (const CoreError&) {
        // refused on the first row
      }
      return;
    } else if (name == "$group" || name == "$replaceRoot") {
      add_expression_reads(body, keys);
      return;
    } else {
      keys.add_all();
      return;
    }
  }
}

bool is_match_stage(const Json& stage) {
  return stage.is_object() && stage.size() == 1 && find_key(stage, "$match") != nullptr;
}

// False when some path is refused (evaluation then reports it): then a
// write may change anything.
bool add_update_reads(const Json& update, KeySet& keys, PathTree& written) {
  if (!update.is_object()) return true;
  try {
    for (const auto& [op, fields] : update.get_ref<const Json::object_t&>()) {
      if (!is_update_operator(op) || !fields.is_object()) continue;  // refused
      for (const auto& [path, value] : fields.get_ref<const Json::object_t&>()) {
        keys.add_path(path);
        written.add(path);
      }
    }
  } catch (const CoreError&) {
    written.whole = true;
    return false;
  }
  return true;
}

const Json& member(const Json& command, std::string_view key) {
  static const Json kNull;
  const Json* v = find_key(command, key);
  return v == nullptr ? kNull : *v;
}

// Whether a pipeline stage may read other collections (or the same one
// again, whole).
bool reads_other_collections(const Json::array_t& stages) {
  for (const Json& stage : stages) {
    if (find_key(stage, "$lookup") != nullptr || find_key(stage, "$facet") != nullptr) return true;
  }
  return false;
}

}  // namespace

void add_expression_reads(const Json& expr, KeySet& keys) {
  add_expression_reads(expr, keys, 0);
}

Access command_access(const Json& command) {
  Access acc;
  const Json* kind_value = find_key(command, "kind");
  const Json* name_value = find_key(command, "collection");
  if (kind_value == nullptr || !kind_value->is_string() || name_value == nullptr ||
      !name_value->is_string()) {
    return acc;
  }
  const std::string& kind = kind_value->get_ref<const std::string&>();
  const Json& filter = member(command, "filter");
  acc.bounded = true;
  if (kind == "find" || kind == "findOne") {
    add_filter_reads(filter, acc.scan);
    const Json& projection = member(command, "projection");
    if (!projection.is_null()) add_projection_reads(projection, acc.load);
  } else if (kind == "countDocuments" || kind == "deleteMany") {
    add_filter_reads(filter, acc.scan);
  } else if (kind == "aggregate") {
    const Json& pipeline = member(command, "pipeline");
    if (!pipeline.is_array()) return acc;  // refused
    const auto& stages = pipeline.get_ref<const Json::array_t&>();
    if (reads_other_collections(stages)) {
      acc.bounded = false;
      return acc;
    }
    std::size_t first = 0;
    for (; first < stages.size() && is_match_stage(stages[first]); ++first) {
      add_filter_reads(stages[first].begin().value(), acc.scan);
    }
    add_pipeline_reads(stages, first, acc.load);
  } else if (kind == "insertOne" || kind == "insertMany") {
    acc.scan.add("_id");
  } else if (kind == "updateMany" || kind == "findOneAndUpdate") {
    add_filter_reads(filter, acc.scan);
    const Json& update = member(command, "update");
    // An upsert, and an update that may change ids, checks the other ids.
    if (kind == "findOneAndUpdate" || writes_id(update)) acc.scan.add("_id");
    acc.bounded = add_update_reads(update, acc.load, acc.written);
  } else {
    acc.bounded = false;  // refused
  }
  return acc;
}

}  // namespace varnel::local
