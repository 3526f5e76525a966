#include "command/cmd.h"

#include "pipeline/util.h"

namespace varnel::command {

namespace {

Json command(std::string_view kind, const schema::Schema& schema) {
  Json cmd = Json::object();
  cmd["kind"] = kind;
  cmd["collection"] = schema.collection;
  return cmd;
}

Json located(Json cmd, const schema::Schema& schema) {
  with_loc(cmd, schema);
  return cmd;
}

Json filtered(std::string_view kind, const schema::Schema& schema, Json filter) {
  Json cmd = command(kind, schema);
  cmd["filter"] = std::move(filter);
  return cmd;
}

Json find_command(std::string_view kind, const schema::Schema& schema, Json filter,
                  std::optional<Json> projection) {
  Json cmd = filtered(kind, schema, std::move(filter));
  cmd["projection"] = projection ? std::move(*projection) : Json();
  return located(std::move(cmd), schema);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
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
  if (path.empty()) {
    f(value);
    return;
  }
  std::size_t dot = path.find('.');
  std::string_view key = path.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (key == "*") {
    if (!value.is_array()) return;
    for (Json& element : value) visit_site(element, rest, f);
  } else if (Json* member = find_member(value, key)) {
    visit_site(*member, rest, f);
  }
}

}  // namespace

void with_loc(Json& cmd, const schema::Schema& schema) {
  cmd["source"] = schema.source.value_or("default");
  cmd["database"] = optional_text(schema.database);
  cmd["schema"] = optional_text(schema.schema);
}

Json cmd_find(const schema::Schema& schema, Json filter, std::optional<Json> projection) {
  return find_command("find", schema, std::move(filter), std::move(projection));
}

Json cmd_find_one(const schema::Schema& schema, Json filter, std::optional<Json> projection) {
  return find_command("findOne", schema, std::move(filter), std::move(projection));
}

Json cmd_aggregate(const schema::Schema& schema, Json::array_t stages) {
  Json cmd = command("aggregate", schema);
  cmd["pipeline"] = std::move(stages);
  return located(std::move(cmd), schema);
}

Json cmd_insert_one(const schema::Schema& schema, Json doc) {
  Json cmd = command("insertOne", schema);
  cmd["doc"] = std::move(doc);
  return located(std::move(cmd), schema);
}

Json cmd_insert_many(const schema::Schema& schema, Json::array_t docs) {
  Json cmd = command("insertMany", schema);
  cmd["docs"] = std::move(docs);
  return located(std::move(cmd), schema);
}

Json cmd_update_many(const schema::Schema& schema, Json filter, Json update) {
  Json cmd = filtered("updateMany", schema, std::move(filter));
  cmd["update"] = std::move(update);
  return located(std::move(cmd), schema);
}

Json cmd_delete_many(const schema::Schema& schema, Json filter) {
  return located(filtered("deleteMany", schema, std::move(filter)), schema);
}

Json cmd_count_documents(const schema::Schema& schema, Json filter) {
  return located(filtered("countDocuments", schema, std::move(filter)), schema);
}

Json cmd_find_one_and_update(const schema::Schema& schema, Json filter, Json update, Json options) {
  Json cmd = filtered("findOneAndUpdate", schema, std::move(filter));
  cmd["update"] = std::move(update);
  cmd["options"] = std::move(options);
  return located(std::move(cmd), schema);
}

void apply_route_override(Json& plan, const Json& override_value, PlanSites sites) {
  if (!override_value.is_object() || override_value.empty()) return;
  const std::string* source = non_empty_string(find_key(override_value, "source"));
  const Json* database = find_key(override_value, "database");
  const Json* schema = find_key(override_value, "schema");
  auto reroute = [&](Json& cmd) {
    if (find_key(cmd, "kind") == nullptr || find_key(cmd, "collection") == nullptr) return;
    if (source != nullptr) cmd["source"] = *source;
    if (database != nullptr) cmd["database"] = *database;
    if (schema != nullptr) cmd["schema"] = *schema;
  };
  for (std::string_view site : sites) visit_site(plan, site, reroute);
}

void route_plan(const schema::Registry& registry, Json& plan,
                const std::optional<Json>& override_value, PlanSites sites) {
  bool present = override_value && !override_value->is_null();
  pipeline::ensure_route_override_allowed(registry, present);
  if (present) apply_route_override(plan, *override_value, sites);
}

}  // namespace varnel::command
