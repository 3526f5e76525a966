// The kinds of store data can live in: the document database, the SQL
// backends and the in-process store. Data sources, the SQL dialects and
// the naming targets all name their stores with this one enum.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

enum class Backend : std::uint8_t { Mongo, Mysql, Postgres, Sqlite, Local };

// Recognises an already lower-cased spelling: "mongo", "mongodb"; "mysql";
// "postgres", "postgresql", "pg"; "sqlite"; "local", "memory".
std::optional<Backend> backend_from_lowered(std::string_view lowered);

// "mongo", "mysql", "postgres", "sqlite" or "local".
std::string_view backend_text(Backend backend);

constexpr bool is_sql(Backend backend) {
  return backend == Backend::Mysql || backend == Backend::Postgres || backend == Backend::Sqlite;
}

}  // namespace varnel
