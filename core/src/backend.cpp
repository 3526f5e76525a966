#include "backend.h"

namespace varnel {

namespace {

struct Spelling {
  std::string_view word;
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
  for (const auto& s : kSpellings) {
    if (s.word == lowered) return s.backend;
  }
  return std::nullopt;
}

std::string_view backend_text(Backend backend) {
  return kTexts[static_cast<std::size_t>(backend)];
}

}  // namespace varnel
