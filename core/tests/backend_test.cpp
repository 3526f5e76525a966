/*
 * Checks the backend spelling table. Each accepted spelling, including aliases such as "pg" and
 * "memory", maps to one backend with a single canonical text. Unknown or upper-case spellings give
 * no backend, and only MySQL, PostgreSQL and SQLite count as SQL.
 */
#include "backend.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Backend, SpellingsGiveOneBackendWithOneText) {
  struct Case {
    const char* spelling;
    Backend backend;
    const char* text;
  };
  // Aliases share one backend and print as its one text, so "pg" and "postgresql" both come back
  // as "postgres".
  for (const Case& c :
       {Case{"mongo", Backend::Mongo, "mongo"}, Case{"mongodb", Backend::Mongo, "mongo"},
        Case{"mysql", Backend::Mysql, "mysql"}, Case{"postgres", Backend::Postgres, "postgres"},
        Case{"postgresql", Backend::Postgres, "postgres"},
        Case{"pg", Backend::Postgres, "postgres"}, Case{"sqlite", Backend::Sqlite, "sqlite"},
        Case{"local", Backend::Local, "local"}, Case{"memory", Backend::Local, "local"}}) {
    // The streamed spelling names the failing case in the test output.
    EXPECT_EQ(backend_from_lowered(c.spelling), c.backend) << c.spelling;
    EXPECT_EQ(backend_text(c.backend), c.text) << c.spelling;
  }
  // Callers lower-case first: an upper-case letter is no spelling.
  for (const char* unknown : {"MySQL", "mariadb", "", "sql"}) {
    EXPECT_FALSE(backend_from_lowered(unknown)) << unknown;
  }
}

TEST(Backend, OnlyTheRelationalBackendsAreSql) {
  EXPECT_TRUE(is_sql(Backend::Mysql) && is_sql(Backend::Postgres) && is_sql(Backend::Sqlite));
  EXPECT_FALSE(is_sql(Backend::Mongo) || is_sql(Backend::Local));
}

}  // namespace
}  // namespace varnel
