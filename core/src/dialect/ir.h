// The SQL backends the dialect layer writes for.
#pragma once

#include <optional>
#include <string_view>

#include "backend.h"

namespace varnel::dialect {

// Recognises a SQL backend name in any letter case: "mysql"; "postgres",
// "postgresql", "pg"; "sqlite". Other backends are no dialect.
std::optional<Backend> backend_from_text(std::string_view text);

// As backend_from_text; fails with "不支持的后端: {}" naming the text as given.
Backend parse_backend(std::string_view text);

}  // namespace varnel::dialect
