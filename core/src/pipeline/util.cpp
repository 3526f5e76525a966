/*
 * Helpers the planners share: building one-key objects that serve as stages or condition entries,
 * zero values by type name, finding a path's root field type or leading relation in a schema,
 * resolving "@" references against the caller's params, and editing a stage array.
 * override_or_append and append_order add stages through single, so every stage they add is a
 * one-key object.
 */
#include "pipeline/util.h"

#include <string>

#include "error.h"

namespace varnel::pipeline {

Json single(std::string_view key, Json value) {
  Json out = Json::object();
  // The object is new, so the emplace always inserts; the string_view key becomes an owned string
  // in the object.
  out.get_ref<Json::object_t&>().emplace(key, std::move(value));
  return out;
}

Json get_default(std::string_view type_name) {
  if (type_name == "int" || type_name == "long" || type_name == "float" || type_name == "double") {
    return 0;
  }
  if (type_name == "string") return "";
  if (type_name == "boolean") return false;
  if (type_name == "array") return Json::array();
  if (type_name == "object") return Json::object();
  return nullptr;
}

std::optional<std::string_view> root_field_type(const schema::Schema& schema,
                                                std::string_view path) {
  // With no dot, find returns npos and substr keeps the whole path; "address.city" looks up
  // "address".
  auto it = schema.fields.find(path.substr(0, path.find('.')));
  if (it == schema.fields.end()) return std::nullopt;
  return it->second.type;
}

std::optional<RelationHead> relation_path_head(const schema::Schema& schema,
                                               std::string_view path) {
  // Prefixes are tried shortest first: for "author.profile.name" it tries "author", then
  // "author.profile"; a path with no dot yields nothing even when it names a relation itself.
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    auto it = schema.relations.find(path.substr(0, dot));
    if (it != schema.relations.end()) return RelationHead{path.substr(0, dot), &it->second};
  }
  return std::nullopt;
}

const Json* param(const Json& params, std::string_view reference) {
  if (reference.empty()) return nullptr;
  // The first character is dropped whole; a multi-byte one leaves no key.
  bool single_byte = static_cast<unsigned char>(reference.front()) < 0x80;
  return find_key(params, single_byte ? reference.substr(1) : std::string_view());
}

void override_or_append(Json& stages, std::string_view key, Json value) {
  // Only the first matching stage is replaced, and the replacement drops any other keys that stage
  // object held.
  for (auto& stage : stages) {
    if (find_key(stage, key) != nullptr) {
      stage = single(key, std::move(value));
      return;
    }
  }
  stages.push_back(single(key, std::move(value)));
}

void append_order(Json& stages, const Json* sort, const Json* skip, const Json* limit) {
  auto add = [&stages](std::string_view key, const Json* value) {
    // A null given for sort, skip or limit counts as absent and adds no stage.
    if (value != nullptr && !value->is_null()) stages.push_back(single(key, *value));
  };
  add("$sort", sort);
  add("$skip", skip);
  add("$limit", limit);
}

}  // namespace varnel::pipeline
