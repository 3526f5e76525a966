/*
 * Completes documents for writing: missing or null declared fields get their explicit or type
 * default, nested object descriptions are filled recursively, and then each synchronous compute is
 * called in schema order on the growing document.
 */
#include "computes/defaults.h"

#include "computes/cache.h"
#include "computes/run/call.h"
#include "pipeline/util.h"

namespace varnel::computes {

namespace {

std::optional<Json> type_default(std::string_view type) {
  Json value = pipeline::get_default(type);
  // get_default yields null for a type with no zero value, and that becomes no default, so such a
  // field stays absent rather than being set to null.
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace

bool missing_or_null(const Json& obj, std::string_view key) {
  const Json* v = find_key(obj, key);
  return v == nullptr || v->is_null();
}

std::optional<Json> field_default(const schema::FieldDef& field) {
  if (field.default_value) return field.default_value;
  return type_default(field.type);
}

std::optional<Json> raw_field_default(const Json& entry) {
  if (entry.is_string()) return type_default(entry.get_ref<const std::string&>());
  if (!entry.is_object()) return std::nullopt;
  // A null "default" counts as none and falls back to the type's zero value.
  if (const Json* d = find_key(entry, "default"); d != nullptr && !d->is_null()) return *d;
  const Json* type = find_key(entry, "type");
  return type_default(type != nullptr && type->is_string() ? type->get_ref<const std::string&>()
                                                           : std::string_view());
}

void fill_nested_defaults(Json& doc, const Json& description) {
  if (!doc.is_object() || !description.is_object()) return;
  for (const auto& [name, entry] : description.items()) {
    // Filling comes before the descent below, so an object just taken from a default also gets its
    // nested members filled.
    if (missing_or_null(doc, name)) {
      if (auto value = raw_field_default(entry)) doc[name] = std::move(*value);
    }
    if (!entry.is_object()) continue;
    const Json* type = find_key(entry, "type");
    const Json* nested = find_key(entry, "fields");
    if (type == nullptr || *type != "object" || nested == nullptr) continue;
    auto it = doc.find(name);
    if (it != doc.end() && it->is_object()) fill_nested_defaults(*it, *nested);
  }
}

Json apply_defaults_and_computes(Json doc, const schema::Schema& schema, FnRegistry* callbacks) {
  if (!doc.is_object()) return doc;
  const bool autoincrement = schema.id_is_autoincrement();
  for (const auto& [name, field] : schema.fields) {
    if (missing_or_null(doc, name) && !(autoincrement && name == "_id")) {
      if (auto value = field_default(field)) doc[name] = std::move(*value);
    }
    if (field.type != "object" || !field.fields) continue;
    auto it = doc.find(name);
    if (it != doc.end() && it->is_object()) fill_nested_defaults(*it, *field.fields);
  }
  Cache cache = ensure_cache(schema);
  // Without synchronous computes no callbacks are needed, so a null registry passes here.
  if (cache.sync.empty()) return doc;
  require_callbacks(cache, callbacks);
  // doc is assigned in place, so a later compute sees the columns written by the earlier ones.
  for (const ComputeEntry& entry : cache.sync) doc[entry.name] = call_sync(*callbacks, entry, doc);
  return doc;
}

}  // namespace varnel::computes
