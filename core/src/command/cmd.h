// Command objects: one database operation on one collection with the
// location of that collection ("source", "database", "schema"), built for
// every plan the Host runs; and the route override that re-points the
// command objects of a finished plan.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::command {

// Builders. Each puts the values it is given into the command unchanged,
// with the schema's collection and location (as with_loc sets it); none
// can fail.
Json cmd_find(const schema::Schema& schema, Json filter, std::optional<Json> projection = {});
Json cmd_find_one(const schema::Schema& schema, Json filter, std::optional<Json> projection = {});
Json cmd_aggregate(const schema::Schema& schema, Json::array_t stages);
Json cmd_insert_one(const schema::Schema& schema, Json doc);
Json cmd_insert_many(const schema::Schema& schema, Json::array_t docs);
Json cmd_update_many(const schema::Schema& schema, Json filter, Json update);
Json cmd_delete_many(const schema::Schema& schema, Json filter);
Json cmd_count_documents(const schema::Schema& schema, Json filter);
Json cmd_find_one_and_update(const schema::Schema& schema, Json filter, Json update, Json options);

// Sets "source" (the schema's, else "default"), "database" and "schema"
// (the schema's, else null) on the command object.
void with_loc(Json& command, const schema::Schema& schema);

// Where a plan keeps its command objects, so that an override never touches
// the documents, filters and other values the plan carries. Each site is a
// path of keys from the plan's root, separated by "."; "*" stands for every
// element of an array and the empty path for the plan itself. A site that
// is missing or holds no command object (null, say) is passed over.
using PlanSites = std::span<const std::string_view>;

namespace sites {
// plan_count, plan_exists: the plan is one command.
inline constexpr std::string_view kCommand[] = {""};
// Query plans, and those with a count command.
inline constexpr std::string_view kQuery[] = {"commands.*", "countCommand"};
// Insert, insert-many, update, update-many, upsert and archive plans: the
// command (with a relation-predicate pre-command), a probe, trigger steps.
inline constexpr std::string_view kWrite[] = {"command", "command.preCommand", "needsProbe",
                                              "triggers.*.command"};
// Remove plans.
inline constexpr std::string_view kRemove[] = {"needsProbe", "findCommand", "deleteCommand",
                                               "deleteCommand.preCommand", "triggers.*.command"};
// Nested mutation plans.
inline constexpr std::string_view kMutation[] = {"steps.*.command"};
}  // namespace sites

// Re-points the command objects at the plan's sites: "source" to the
// override's "source" when that is a non-empty string, "database" and
// "schema" to the override's values when it has those keys (null
// included). A non-object or empty override changes nothing. A command
// object is an object with both "kind" and "collection".
void apply_route_override(Json& plan, const Json& override_value, PlanSites sites);

// What a planning method does with its finished plan and the caller's
// override (absent, or null, for none): refuses an override under the
// text2query profile, then applies it.
void route_plan(const schema::Registry& registry, Json& plan,
                const std::optional<Json>& override_value, PlanSites sites);

}  // namespace varnel::command
