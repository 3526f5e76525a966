/*
 * Checks backend parsing and data source resolution. from_kind maps a kind name in any letter case
 * to a Backend. DataSourceConfig reads and registers named sources. resolve_datasource combines a
 * schema's bound source name from the registry with a config to choose a backend.
 */
#include "datasource.h"

#include <gtest/gtest.h>

#include "support.h"

namespace varnel::datasource {
namespace {

using testing::error_of;
using testing::parse;

TEST(DataSource, KindsInAnyLetterCase) {
  struct Case {
    const char* text;
    const char* kind;
  };
  for (const Case& c :
       {Case{"mongo", "mongo"}, Case{"MongoDB", "mongo"}, Case{"memory", "local"},
        Case{"LOCAL", "local"}, Case{"MySQL", "mysql"}, Case{"pg", "postgres"},
        Case{"PostgreSQL", "postgres"}, Case{"postgres", "postgres"}, Case{"SQLite", "sqlite"}}) {
    // Aliases collapse: memory maps to local, and pg and PostgreSQL map to postgres.
    EXPECT_EQ(backend_text(from_kind(c.text)), c.kind) << c.text;
  }
  // The error message carries the lowercased input, and an empty kind is rejected as well.
  EXPECT_EQ(error_of([] { from_kind("Oracle"); }), "不支持的后端: oracle");
  EXPECT_EQ(error_of([] { from_kind(""); }), "不支持的后端: ");
  EXPECT_EQ(error_of([] { from_kind("MariaDB"); }), "不支持的后端: mariadb");
}

TEST(DataSourceConfig, FromJson) {
  // An array, null, an empty object and a sources array all yield no sources.
  for (const char* empty : {"[]", "{}", R"({"sources": []})", "null"}) {
    EXPECT_TRUE(DataSourceConfig::from_json(parse(empty)).sources().empty()) << empty;
  }
  // The sources come back ordered a before b, and the unknown top-level key x is ignored.
  auto c = DataSourceConfig::from_json(parse(R"({"sources": {"b": "Memory", "a": "pg"}, "x": 1})"));
  ASSERT_EQ(c.sources().size(), 2u);
  EXPECT_EQ(c.sources()[0].first, "a");
  EXPECT_EQ(c.sources()[0].second, Backend::Postgres);
  EXPECT_EQ(c.sources()[1].second, Backend::Local);
  EXPECT_EQ(error_of([] { DataSourceConfig::from_json(parse(R"({"sources": {"a": 1}})")); }),
            "数据源 a 的 kind 必须是字符串");
  EXPECT_EQ(error_of([] { DataSourceConfig::from_json(parse(R"({"sources": {"a": "Oracle"}})")); }),
            "不支持的后端: oracle");
}

TEST(DataSourceConfig, RegisterAndResolve) {
  DataSourceConfig c;
  // With no name and no default source, resolution falls back to Mongo. A named source that was
  // never declared throws.
  EXPECT_EQ(c.resolve(std::nullopt), Backend::Mongo);
  EXPECT_EQ(error_of([&] { c.resolve("pg1"); }), "schema 绑定的数据源未在配置中声明: pg1");
  c.register_source("x", Backend::Sqlite);
  c.register_source("default", Backend::Mysql);
  // Registering an existing name replaces its backend in place, so x stays first, now with Local.
  c.register_source("x", Backend::Local);
  ASSERT_EQ(c.sources().size(), 2u);
  EXPECT_EQ(c.sources()[0], (std::pair<std::string, Backend>{"x", Backend::Local}));
  // The source named default answers lookups made without a name.
  EXPECT_EQ(c.resolve(std::nullopt), Backend::Mysql);
  EXPECT_EQ(c.resolve("x"), Backend::Local);
}

TEST(ResolveDatasource, BySchemaSource) {
  schema::Registry r;
  r.register_one(parse(R"({"name": "A"})"), schema::Gate::Passed);
  // B is bound to pg1 through its Location, while A, registered without one, has no bound source.
  r.register_batch({{parse(R"({"name": "B"})"), schema::Location{"pg1"}}}, schema::Gate::Passed);
  EXPECT_EQ(schema_datasource(r, "A"), std::nullopt);
  EXPECT_EQ(schema_datasource(r, "B"), "pg1");
  EXPECT_EQ(resolve_datasource(r, "A", Json()), Backend::Mongo);
  EXPECT_EQ(resolve_datasource(r, "A", parse(R"({"sources": {"default": "MySQL"}})")),
            Backend::Mysql);
  EXPECT_EQ(resolve_datasource(r, "B", parse(R"({"sources": {"pg1": "PostgreSQL"}})")),
            Backend::Postgres);
  // A bound source missing from the config throws. An unregistered schema name throws in both
  // functions.
  EXPECT_EQ(error_of([&] { resolve_datasource(r, "B", Json()); }),
            "schema 绑定的数据源未在配置中声明: pg1");
  EXPECT_EQ(error_of([&] { resolve_datasource(r, "C", Json()); }), "Schema 未注册: C");
  EXPECT_EQ(error_of([&] { schema_datasource(r, "C"); }), "Schema 未注册: C");
}

}  // namespace
}  // namespace varnel::datasource
