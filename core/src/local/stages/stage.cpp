/*
 * Holds the one table of supported stages: lookup by name, the name list for refusals, and each
 * stage's run and read functions. "$set" and "$addFields" share one run function. Entries with no
 * read function may read every key. "$lookup" and "$facet" are the entries marked as reading
 * collections.
 */
#include "local/stages/stage.h"

#include <array>

#include "table.h"

namespace varnel::local {

namespace {

// In the order refusals list them.
constexpr std::array kStages = {
    StageEntry{"$match", stages::match, stages::match_reads, false},
    StageEntry{"$sort", stages::sort, stages::sort_reads, false},
    StageEntry{"$skip", stages::skip, stages::skip_limit_reads, false},
    StageEntry{"$limit", stages::limit, stages::skip_limit_reads, false},
    StageEntry{"$project", stages::project, stages::project_reads, false},
    StageEntry{"$unwind", stages::unwind, nullptr, false},
    StageEntry{"$lookup", stages::lookup, nullptr, true},
    StageEntry{"$group", stages::group, stages::group_reads, false},
    StageEntry{"$addFields", stages::add_fields, nullptr, false},
    StageEntry{"$set", stages::add_fields, nullptr, false},
    StageEntry{"$facet", stages::facet, nullptr, true},
    StageEntry{"$replaceRoot", stages::replace_root, stages::replace_root_reads, false},
};

}  // namespace

// nullptr for any name not in the table.
const StageEntry* find_stage(std::string_view name) {
  return find_named(kStages, name);
}

// Built on first call and shared afterwards.
const std::string& stage_names() {
  static const std::string kNames = joined_names(kStages);
  return kNames;
}

}  // namespace varnel::local
