#include "local/access.h"

#include "error.h"
#include "local/projection.h"
#include "local/stages/stage.h"
#include "local/update.h"

namespace varnel::local {

namespace {

bool is_update_operator(std::string_view op) {
  return op == "$set" || op == "$unset" || op == "$setOnInsert" || op == "$inc";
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
    const StageEntry* entry = find_stage(stage.begin().key());
    if (entry == nullptr || entry->reads == nullptr) {
      keys.add_all();
      return;
    }
    if (entry->reads(stage.begin().value(), keys) == Passes::kMadeRows) return;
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

// Whether a pipeline stage may read other collections (or the same one
// again, whole).
bool reads_other_collections(const Json::array_t& stages) {
  for (const Json& stage : stages) {
    if (!stage.is_object()) continue;
    for (const auto& [name, body] : stage.get_ref<const Json::object_t&>()) {
      const StageEntry* entry = find_stage(name);
      if (entry != nullptr && entry->reads_collections) return true;
    }
  }
  return false;
}

}  // namespace

Access command_access(const Json& command) {
  Access acc;
  const Json* kind_value = find_key(command, "kind");
  const Json* name_value = find_key(command, "collection");
  if (kind_value == nullptr || !kind_value->is_string() || name_value == nullptr ||
      !name_value->is_string()) {
    return acc;
  }
  const std::string& kind = kind_value->get_ref<const std::string&>();
  const Json& filter = member_or_null(command, "filter");
  acc.bounded = true;
  if (kind == "find" || kind == "findOne") {
    add_filter_reads(filter, acc.scan);
    const Json& projection = member_or_null(command, "projection");
    if (!projection.is_null()) add_projection_reads(projection, acc.load);
  } else if (kind == "countDocuments" || kind == "deleteMany") {
    add_filter_reads(filter, acc.scan);
  } else if (kind == "aggregate") {
    const Json& pipeline = member_or_null(command, "pipeline");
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
    const Json& update = member_or_null(command, "update");
    // An upsert, and an update that may change ids, checks the other ids.
    if (kind == "findOneAndUpdate" || writes_id(update)) acc.scan.add("_id");
    acc.bounded = add_update_reads(update, acc.load, acc.written);
  } else {
    acc.bounded = false;  // refused
  }
  return acc;
}

}  // namespace varnel::local
