// The aggregation stages of the local evaluator, one table of {name, run,
// keys it reads}: the pipeline runner (pipeline.h) dispatches through it,
// the key-access analysis (access.h) asks it what a stage reads, and the
// refusal of an unsupported stage lists its names. Each stage is defined
// in its own file under stages/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace varnel::local {

class KeySet;
class Runner;

// The rows between stages: documents given to the pipeline, which no stage
// changes, or rows the runner keeps for the stages that made them.
using Rows = std::vector<const Json*>;

// One stage of a pipeline as the runner meets it.
struct Stage {
  const std::string& name;  // as written: "$set" is an alias of "$addFields"
  const Json& body;
  const Json& vars;
  // The count of a valid "$limit" right after the stage: only that many
  // rows of its output are used.
  std::optional<std::uint64_t> next_limit;
};

// The rows a stage passes on, for the key-access analysis.
enum class Passes {
  kDocuments,  // some of the documents it was given: later stages read documents too
  kMadeRows,   // rows made from what it read of the documents
};

struct StageEntry {
  std::string_view name;
  Rows (*run)(Runner& runner, const Stage& stage, Rows rows);
  // Adds the top-level keys of the documents the stage reads. nullptr: it
  // may read every key and pass on anything.
  Passes (*reads)(const Json& body, KeySet& keys);
  // Whether the stage may read other collections (or its own again, whole).
  bool reads_collections;
};

// The entry of a stage name ("$match"...); nullptr when unsupported.
const StageEntry* find_stage(std::string_view name);

// The supported names, separated by "/".
const std::string& stage_names();

namespace stages {

// match.cpp
Rows match(Runner& runner, const Stage& stage, Rows rows);
Passes match_reads(const Json& body, KeySet& keys);

// sort.cpp
Rows sort(Runner& runner, const Stage& stage, Rows rows);
Passes sort_reads(const Json& body, KeySet& keys);

// skip_limit.cpp
Rows skip(Runner& runner, const Stage& stage, Rows rows);
Rows limit(Runner& runner, const Stage& stage, Rows rows);
Passes skip_limit_reads(const Json& body, KeySet& keys);

// project.cpp
Rows project(Runner& runner, const Stage& stage, Rows rows);
Passes project_reads(const Json& body, KeySet& keys);

// unwind.cpp
Rows unwind(Runner& runner, const Stage& stage, Rows rows);

// lookup.cpp
Rows lookup(Runner& runner, const Stage& stage, Rows rows);

// group.cpp
Rows group(Runner& runner, const Stage& stage, Rows rows);
Passes group_reads(const Json& body, KeySet& keys);

// add_fields.cpp ("$addFields" and "$set")
Rows add_fields(Runner& runner, const Stage& stage, Rows rows);

// facet.cpp
Rows facet(Runner& runner, const Stage& stage, Rows rows);

// replace_root.cpp
Rows replace_root(Runner& runner, const Stage& stage, Rows rows);
Passes replace_root_reads(const Json& body, KeySet& keys);

}  // namespace stages

}  // namespace varnel::local
