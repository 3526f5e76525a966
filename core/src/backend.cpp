/*
 * Maps store names to the Backend enum and back. Several spellings in kSpellings can share one
 * backend, and find_named searches that table. The reverse direction indexes kTexts by the enum's
 * numeric value.
 */
#include "backend.h"

#include "table.h"

namespace varnel {

namespace {

struct Spelling {
  std::string_view name;
  Backend backend;
};

constexpr Spelling kSpellings[] = {
    {"mongo", Backend::Mongo},       {"mongodb", Backend::Mongo},       {"mysql", Backend::Mysql},
    {"postgres", Backend::Postgres}, {"postgresql", Backend::Postgres}, {"pg", Backend::Postgres},
    {"sqlite", Backend::Sqlite},     {"local", Backend::Local},         {"memory", Backend::Local},
};

constexpr std::string_view kTexts[] = {"mongo", "mysql", "postgres", "sqlite", "local"};

}  // namespace

std::optional<Backend> backend_from_lowered(std::string_view lowered) {
  const Spelling* spelling = find_named(kSpellings, lowered);
  // A spelling that matches no entry yields nullopt rather than a default backend.
  if (spelling == nullptr) return std::nullopt;
  return spelling->backend;
}

std::string_view backend_text(Backend backend) {
  // Mongo is 0 and gives "mongo"; Local is 4 and gives "local". kTexts must therefore stay in the
  // enum's declaration order.
  return kTexts[static_cast<std::size_t>(backend)];
}

}  // namespace varnel
