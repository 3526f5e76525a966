/*
 * Normalizes a JSON model definition into a Schema and derives the definition of its archive.
 * build_schema works in a fixed order: timestamps, then fields plus createdAt/updatedAt, then
 * relations. Computes come next, because aggregate checks look names up in the relation table;
 * triggers follow with the field table. Only then does it check field, relation and compute names
 * against each other. The optional-text and rule readers ignore values of the wrong shape, while
 * bad field entries, strategies, timestamps values and aggregates fail. archive_definition
 * produces a JSON definition for deleted rows, not a Schema.
 */
#include "schema/definition.h"

#include <algorithm>

#include "error.h"
#include "naming/naming.h"

namespace varnel::schema {

namespace {

// The only operators check_agg accepts; any other operator fails.
constexpr std::string_view kAggOperators[] = {"$count", "$sum", "$avg", "$min", "$max"};

using RelationTable = std::map<std::string, RelationDef, std::less<>>;

std::optional<std::string> optional_text(const Json& obj, std::string_view key) {
  const std::string* s = non_empty_string(find_key(obj, key));
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

void read_text(const Json& obj, std::string_view key, std::string& member) {
  // When non_empty_string yields nothing, member keeps whatever value it already had.
  if (const std::string* s = non_empty_string(find_key(obj, key))) member = *s;
}

// A rule is present only when the key holds an array.
Rule read_rule(const Json& obj, std::string_view key) {
  const Json* v = find_key(obj, key);
  // Null or any non-array gives nullopt, the unset rule. An array, even an empty one, gives a
  // present rule.
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return string_elements(*v);
}

bool read_timestamps(const Json& defn) {
  const Json* v = find_key(defn, "timestamps");
  // Absent or null means timestamps are on. "s" and "ms" also mean on: the unit is checked but not
  // kept.
  if (v == nullptr || v->is_null()) return true;
  if (v->is_boolean()) return v->get<bool>();
  constexpr std::string_view kMessage = "timestamps 仅支持 true/false/'ms'/'s'，实际 {}";
  if (!v->is_string()) fail(kMessage, {compact_json(*v)});
  const auto& unit = v->get_ref<const std::string&>();
  if (unit != "s" && unit != "ms") fail(kMessage, {debug_quoted(unit)});
  return true;
}

FieldDef field_from_object(std::string_view name, const Json& obj) {
  FieldDef def;
  read_text(obj, "type", def.type);
  const Json* required = find_key(obj, "required");
  // Only a boolean true makes the field required; values like 1 or "yes" do not.
  def.required = required != nullptr && required->is_boolean() && required->get<bool>();
  // A null default counts as no default.
  if (const Json* d = find_key(obj, "default"); d != nullptr && !d->is_null()) {
    def.default_value = *d;
  }
  def.read = read_rule(obj, "read");
  def.write = read_rule(obj, "write");
  if (const Json* nested = find_key(obj, "fields"); nested != nullptr && is_truthy(*nested)) {
    def.fields = *nested;
  }
  if (const Json* strategy = find_key(obj, "strategy");
      strategy != nullptr && strategy->is_string()) {
    const auto& text = strategy->get_ref<const std::string&>();
    // Only the strategy text is checked here, whatever the field's name; a non-string strategy is
    // ignored.
    if (text != "autoincrement") {
      fail("字段 {} 的 strategy \"{}\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）",
           {name, text});
    }
    def.strategy = text;
  }
  return def;
}

RelationTable normalize_relations(const Json& defn) {
  RelationTable out;
  const Json* value = find_key(defn, "relations");
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, entry] : value->get_ref<const Json::object_t&>()) {
    RelationDef def;
    // foreignField defaults to the relation's own name. A non-object entry keeps only that default
    // and gets no rule.
    def.foreignField = name;
    if (entry.is_object()) {
      read_text(entry, "model", def.model);
      read_text(entry, "type", def.type);
      read_text(entry, "localField", def.localField);
      read_text(entry, "foreignField", def.foreignField);
      def.read = read_rule(entry, "read");
    }
    out.emplace_hint(out.end(), name, std::move(def));
  }
  return out;
}

// A relation aggregate: one operator over a declared relation, or over
// one field of it ("lessons" / "lessons.duration").
void check_agg(std::string_view name, const ComputeDef& def, const Json& agg,
               const RelationTable& relations) {
  // def must already carry fn and asyncFn, which normalize_computes reads before calling.
  if (def.fn || def.asyncFn) fail("计算列 \"{}\" 不能同时声明 agg 与 fn/asyncFn（二选一）", {name});
  if (!agg.is_object())
    fail("计算列 \"{}\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}", {name});
  if (agg.size() != 1) fail("计算列 \"{}\" 的 agg 必须且只能声明一个算子键", {name});
  // With exactly one key, begin() is that operator and its argument.
  const auto& [op, path_value] = *agg.get_ref<const Json::object_t&>().begin();
  if (std::find(std::begin(kAggOperators), std::end(kAggOperators), op) ==
      std::end(kAggOperators)) {
    fail("计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {name, op});
  }
  const std::string* path = non_empty_string(&path_value);
  // "*" is refused, so a whole-row count names the relation itself.
  if (path == nullptr || *path == "*") {
    fail("计算列 \"{}\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）",
         {name});
  }
  std::string_view whole = *path;
  std::size_t dot = whole.find('.');
  // Example: "lessons.duration" gives relation "lessons" and field "duration". For "lessons", dot
  // is npos and substr keeps the whole text.
  std::string_view relation = whole.substr(0, dot);
  if (!relations.contains(relation)) {
    fail("计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义", {name, relation});
  }
  bool has_field = dot != std::string_view::npos;
  if (has_field) {
    std::string_view field = whole.substr(dot + 1);
    // Refuses "lessons." and "lessons.a.b": only one level below the relation is allowed.
    if (field.empty() || field.find('.') != std::string_view::npos) {
      fail(
          "计算列 \"{}\" 的 agg 关系路径 \"{}\" "
          "非法：仅支持单级「关系.字段」（二级路径首批不支持）",
          {name, whole});
    }
  }
  // $count needs whole rows, and every other operator needs a field: {"$sum": "lessons"} fails,
  // while {"$sum": "lessons.duration"} passes.
  if (op == "$count" && has_field) {
    fail("计算列 \"{}\" 的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5", {name});
  }
  if (op != "$count" && !has_field) {
    fail("计算列 \"{}\" 的 agg 算子 {} 必须引用关系字段（如 \"lessons.duration\"）", {name, op});
  }
}

std::vector<std::pair<std::string, ComputeDef>> normalize_computes(const Json& defn,
                                                                   const RelationTable& relations) {
  std::vector<std::pair<std::string, ComputeDef>> out;
  const Json* value = find_key(defn, "computes");
  if (value == nullptr || !value->is_object()) return out;
  out.reserve(value->size());
  for (const auto& [name, entry] : value->get_ref<const Json::object_t&>()) {
    ComputeDef def;
    // A non-object entry still yields a compute, with default members.
    if (entry.is_object()) {
      read_text(entry, "type", def.type);
      def.fn = is_truthy_key(entry, "fn");
      def.asyncFn = is_truthy_key(entry, "asyncFn");
      def.fnRef = optional_text(entry, "fnRef");
      if (const Json* depends = find_key(entry, "depends")) def.depends = string_elements(*depends);
      def.read = read_rule(entry, "read");
      // A falsy agg is skipped: no check runs and def.agg keeps its default.
      if (const Json* agg = find_key(entry, "agg"); agg != nullptr && is_truthy(*agg)) {
        check_agg(name, def, *agg, relations);
        def.agg = *agg;
      }
    }
    // The source object's iteration order is kept. find_compute's binary search needs this vector
    // in ascending name order.
    out.emplace_back(name, std::move(def));
  }
  return out;
}

void check_name_conflicts(const Schema& schema) {
  std::vector<std::string> names;
  names.reserve(schema.fields.size() + schema.relations.size() + schema.computes.size());
  for (const auto& entry : schema.fields) names.push_back(entry.first);
  for (const auto& entry : schema.relations) names.push_back(entry.first);
  for (const auto& entry : schema.computes) names.push_back(entry.first);
  // Names from all three tables are passed together, so a name shared across fields, relations and
  // computes reaches detect_conflicts.
  naming::detect_conflicts(names);
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  // An empty string is treated like an absent one.
  return text && !text->empty() ? text : std::nullopt;
}

}  // namespace

Location Schema::location() const {
  Location loc;
  if (source) loc.source = *source;
  loc.database = database;
  loc.schema = schema;
  return loc;
}

bool Schema::id_is_autoincrement() const {
  auto it = fields.find("_id");
  return it != fields.end() && it->second.strategy == "autoincrement";
}

const ComputeDef* Schema::find_compute(std::string_view name) const {
  // Binary search by name, valid only while computes is sorted ascending.
  auto it = std::lower_bound(computes.begin(), computes.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != computes.end() && it->first == name ? &it->second : nullptr;
}

FieldTable normalize_fields(const Json* value) {
  FieldTable out;
  // An absent or non-object value gives an empty table; a string entry is shorthand for the type
  // alone.
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, entry] : value->get_ref<const Json::object_t&>()) {
    FieldDef def;
    if (entry.is_string()) {
      def.type = entry.get<std::string>();
    } else if (entry.is_object()) {
      def = field_from_object(name, entry);
    } else {
      fail("字段 {} 定义类型非法（须为类型字符串或对象）", {name});
    }
    out.emplace_hint(out.end(), name, std::move(def));
  }
  return out;
}

Schema build_schema(const Json& defn, std::string_view name, std::string_view collection,
                    const Location& location) {
  Schema schema;
  schema.name = name;
  schema.collection = collection;
  schema.timestamps = read_timestamps(defn);
  schema.fields = normalize_fields(find_key(defn, "fields"));
  if (schema.timestamps) {
    // A declaration of the same name wins.
    for (const char* stamp : {"createdAt", "updatedAt"}) {
      // An added stamp carries only its type: it is not required and has no default or rules.
      FieldDef def;
      def.type = "number";
      schema.fields.try_emplace(stamp, std::move(def));
    }
  }
  schema.relations = normalize_relations(defn);
  // Relations come first because check_agg looks names up in this table.
  schema.computes = normalize_computes(defn, schema.relations);
  // Triggers see the field table including any added timestamp fields.
  schema.triggers = parse_triggers(defn, name, schema.fields);
  // Conflicts are checked only once all three tables exist.
  check_name_conflicts(schema);

  read_text(defn, "idPrefix", schema.idPrefix);
  schema.read = read_rule(defn, "read");
  schema.write = read_rule(defn, "write");
  if (const Json* indexes = find_key(defn, "indexes"); indexes != nullptr && indexes->is_array()) {
    schema.indexes = indexes->get<std::vector<Json>>();
  }
  // The "default" source is not recorded, so schema.source stays unset.
  if (location.source != "default") schema.source = location.source;
  schema.database = non_empty(location.database);
  schema.schema = non_empty(location.schema);
  return schema;
}

bool derives_archive(const Json& defn, std::string_view name) {
  // Archives and names already ending in the archive suffix derive no archive, so archives never
  // chain.
  return !is_truthy_key(defn, "_isArchive") && !name.ends_with(kArchiveSuffix);
}

ArchiveDefinition archive_definition(const Json& defn, std::string_view name,
                                     std::string_view collection) {
  ArchiveDefinition out;
  out.name = std::string(name) + std::string(kArchiveSuffix);
  out.collection = std::string(collection) + std::string(kArchiveCollectionSuffix);

  const Json* source_fields = find_key(defn, "fields");
  Json fields =
      source_fields != nullptr && source_fields->is_object() ? *source_fields : Json::object();
  // deletedAt is added, replacing any declared field of that name.
  fields["deletedAt"] = Json::object({{"type", "number"}});
  // Archived rows keep the ids they had: no generation strategy.
  if (auto id = fields.find("_id"); id != fields.end() && id->is_object()) id->erase("strategy");
  const Json* indexes = find_key(defn, "indexes");

  Json& d = out.defn = Json::object();
  d["name"] = out.name;
  d["collection"] = out.collection;
  // Only name, collection, an empty idPrefix, the archive flag, fields and indexes are carried
  // over. With no timestamps key, build_schema treats the archive as timestamped.
  d["idPrefix"] = "";
  d["_isArchive"] = true;
  d["fields"] = std::move(fields);
  // Indexes are copied as given; a missing key gives an empty array.
  d["indexes"] = indexes != nullptr ? *indexes : Json::array();
  return out;
}

}  // namespace varnel::schema
