/*
 * Builds command objects for single database operations and re-points finished plans at another
 * store. Each builder hands its own members to `command`, which merges them with an envelope
 * (collection, kind and the location that `location` derives) into the object's map in key order.
 * with_loc writes the same location onto an existing object. apply_route_override walks the plan
 * along each site path with visit_site and rewrites every command object it reaches. route_plan
 * asks the profile whether an override is allowed before applying one.
 */
#include "command/cmd.h"

#include <array>

#include "pipeline/profile.h"

namespace varnel::command {

namespace {

// An absent text becomes JSON null, so the key is still present in the command.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// One member of a command object under construction.
struct Member {
  std::string_view key;
  Json value;
};

// The location members of the schema, in key order.
std::array<Member, 3> location(const schema::Schema& schema) {
  // The keys "database", "schema" and "source" are already in key order, as the merge in `command`
  // needs. An absent source becomes "default", while an absent database or schema becomes null.
  return {Member{"database", optional_text(schema.database)},
          Member{"schema", optional_text(schema.schema)},
          Member{"source", schema.source ? Json(*schema.source) : Json("default")}};
}

// The command of `kind` with its own members (in key order) and the
// schema's collection and location: the members of both lists go in by key
// order, each at the end of the object, so none is looked up.
template <std::size_t N>
Json command(std::string_view kind, const schema::Schema& schema, std::array<Member, N> own) {
  auto [database, schema_key, source] = location(schema);
  // The envelope keys are sorted (collection, database, kind, schema, source). Each `own` array is
  // written in key order too, so merging the two sorted lists gives sorted keys.
  std::array<Member, 5> envelope = {Member{"collection", schema.collection}, std::move(database),
                                    Member{"kind", kind}, std::move(schema_key), std::move(source)};
  Json cmd = Json::object();
  auto& map = cmd.get_ref<Json::object_t&>();
  std::size_t e = 0;
  std::size_t o = 0;
  // A two-way merge that takes from the envelope while its key is smaller, else from `own`. For
  // find this gives collection, database, filter, kind, projection, schema, source.
  while (e < envelope.size() || o < N) {
    Member& next =
        o == N || (e < envelope.size() && envelope[e].key < own[o].key) ? envelope[e++] : own[o++];
    // Each key is at least as large as the last one inserted, so the end is always the correct
    // hint.
    map.emplace_hint(map.end(), next.key, std::move(next.value));
  }
  return cmd;
}

Json find_command(std::string_view kind, const schema::Schema& schema, Json filter,
                  std::optional<Json> projection) {
  return command(kind, schema,
                 std::array{Member{"filter", std::move(filter)},
                            Member{"projection", projection ? std::move(*projection) : Json()}});
}

Json* find_member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto& map = obj.get_ref<Json::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Calls f on every value that `path` reaches from `value`.
template <typename F>
void visit_site(Json& value, std::string_view path, const F& f) {
  // An empty path makes the value itself the site, so kCommand's "" hands the plan root to f.
  if (path.empty()) {
    f(value);
    return;
  }
  std::size_t dot = path.find('.');
  std::string_view key = path.substr(0, dot);
  // For "triggers.*.command" the key is "triggers" and the rest is "*.command". The last segment,
  // "command", leaves the rest empty.
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (key == "*") {
    // A "*" over a non-array reaches nothing. Over an array, each element continues along the rest
    // of the path.
    if (!value.is_array()) return;
    for (Json& element : value) visit_site(element, rest, f);
  } else if (Json* member = find_member(value, key)) {
    visit_site(*member, rest, f);
  }
}

}  // namespace

void with_loc(Json& cmd, const schema::Schema& schema) {
  // Unlike the builders, this assigns through operator[], overwriting existing location keys and
  // adding missing ones.
  for (Member& m : location(schema)) cmd[m.key] = std::move(m.value);
}

Json cmd_find(const schema::Schema& schema, Json filter, std::optional<Json> projection) {
  return find_command("find", schema, std::move(filter), std::move(projection));
}

Json cmd_find_one(const schema::Schema& schema, Json filter, std::optional<Json> projection) {
  return find_command("findOne", schema, std::move(filter), std::move(projection));
}

Json cmd_aggregate(const schema::Schema& schema, Json::array_t stages) {
  return command("aggregate", schema, std::array{Member{"pipeline", std::move(stages)}});
}

Json cmd_insert_one(const schema::Schema& schema, Json doc) {
  return command("insertOne", schema, std::array{Member{"doc", std::move(doc)}});
}

Json cmd_insert_many(const schema::Schema& schema, Json::array_t docs) {
  return command("insertMany", schema, std::array{Member{"docs", std::move(docs)}});
}

Json cmd_update_many(const schema::Schema& schema, Json filter, Json update) {
  return command(
      "updateMany", schema,
      std::array{Member{"filter", std::move(filter)}, Member{"update", std::move(update)}});
}

Json cmd_delete_many(const schema::Schema& schema, Json filter) {
  return command("deleteMany", schema, std::array{Member{"filter", std::move(filter)}});
}

Json cmd_count_documents(const schema::Schema& schema, Json filter) {
  return command("countDocuments", schema, std::array{Member{"filter", std::move(filter)}});
}

Json cmd_find_one_and_update(const schema::Schema& schema, Json filter, Json update, Json options) {
  // The members are listed as filter, options, update, which is already the key order the merge
  // expects.
  return command(
      "findOneAndUpdate", schema,
      std::array{Member{"filter", std::move(filter)}, Member{"options", std::move(options)},
                 Member{"update", std::move(update)}});
}

void apply_route_override(Json& plan, const Json& override_value, PlanSites sites) {
  if (!override_value.is_object() || override_value.empty()) return;
  // A source that is not a non-empty string is ignored. Database and schema are copied whenever
  // their keys exist, null included.
  const std::string* source = non_empty_string(find_key(override_value, "source"));
  const Json* database = find_key(override_value, "database");
  const Json* schema = find_key(override_value, "schema");
  auto reroute = [&](Json& cmd) {
    // Only objects with both "kind" and "collection" are rewritten. Documents, filters and nulls
    // found at a site stay untouched.
    if (find_key(cmd, "kind") == nullptr || find_key(cmd, "collection") == nullptr) return;
    if (source != nullptr) cmd["source"] = *source;
    if (database != nullptr) cmd["database"] = *database;
    if (schema != nullptr) cmd["schema"] = *schema;
  };
  for (std::string_view site : sites) visit_site(plan, site, reroute);
}

void route_plan(const schema::Registry& registry, Json& plan,
                const std::optional<Json>& override_value, PlanSites sites) {
  // A null override counts as absent, so it passes the profile check and leaves the plan
  // unchanged.
  bool present = override_value && !override_value->is_null();
  // The permission check runs before any rewrite, with only the presence of an override as input.
  pipeline::ensure_route_override_allowed(registry, present);
  if (present) apply_route_override(plan, *override_value, sites);
}

}  // namespace varnel::command
