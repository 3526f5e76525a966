/*
 * Parses backend names for the dialect layer, accepting only kinds that is_sql admits.
 */
#include "dialect/ir.h"

#include "error.h"
#include "naming/naming.h"

namespace varnel::dialect {

std::optional<Backend> backend_from_text(std::string_view text) {
  auto backend = backend_from_lowered(naming::lower_unicode(text));
  if (backend && is_sql(*backend)) return backend;
  return std::nullopt;
}

Backend parse_backend(std::string_view text) {
  auto backend = backend_from_text(text);
  // Unlike from_kind, the error shows the text as given rather than lower-cased.
  if (!backend) fail("不支持的后端: {}", {text});
  return *backend;
}

}  // namespace varnel::dialect
