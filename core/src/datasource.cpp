/*
 * Turns backend names into kinds and resolves which kind of store a schema lives in. A
 * DataSourceConfig built from JSON maps source names to kinds, and resolution looks up the
 * schema's source name in it.
 */
#include "datasource.h"

#include "error.h"
#include "naming/naming.h"

namespace varnel::datasource {

Backend from_kind(std::string_view text) {
  // Lower-cased first, so any letter case matches. The error names the lower-cased text.
  std::string lowered = naming::lower_unicode(text);
  auto kind = backend_from_lowered(lowered);
  if (!kind) fail("不支持的后端: {}", {lowered});
  return *kind;
}

DataSourceConfig DataSourceConfig::from_json(const Json& value) {
  DataSourceConfig config;
  const Json* sources = find_key(value, "sources");
  // A missing or non-object "sources" gives an empty configuration, which resolves an unnamed
  // source to Mongo.
  if (sources == nullptr || !sources->is_object()) return config;
  for (const auto& [name, kind] : sources->get_ref<const Json::object_t&>()) {
    if (!kind.is_string()) fail("数据源 {} 的 kind 必须是字符串", {name});
    config.register_source(name, from_kind(kind.get_ref<const std::string&>()));
  }
  return config;
}

void DataSourceConfig::register_source(std::string name, Backend kind) {
  // The linear scan keeps names unique: a repeated name keeps its first position and takes the
  // last kind.
  for (auto& entry : sources_) {
    if (entry.first == name) {
      entry.second = kind;
      return;
    }
  }
  sources_.emplace_back(std::move(name), kind);
}

Backend DataSourceConfig::resolve(const std::optional<std::string>& name) const {
  std::string_view wanted = name ? std::string_view(*name) : std::string_view("default");
  for (const auto& [n, kind] : sources_) {
    if (n == wanted) return kind;
  }
  // An explicit name must be declared. Only the unnamed case falls back.
  if (name) fail("schema 绑定的数据源未在配置中声明: {}", {*name});
  return Backend::Mongo;
}

const std::optional<std::string>& schema_datasource(const schema::Registry& registry,
                                                    std::string_view schema_name) {
  return registry.get(schema_name).source;
}

Backend resolve_datasource(const schema::Registry& registry, std::string_view schema_name,
                           const Json& config) {
  const schema::Schema& s = registry.get(schema_name);
  // The configuration JSON is parsed again on every call.
  return DataSourceConfig::from_json(config).resolve(s.source);
}

}  // namespace varnel::datasource
