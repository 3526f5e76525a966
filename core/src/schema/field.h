// The record of a declared field and the access rule it shares with the
// other members of a definition.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "types.h"

namespace varnel::schema {

// The roles an access rule names; unset when the definition gives none.
using Rule = std::optional<std::vector<std::string>>;

struct FieldDef {
  std::string type;
  bool required = false;
  std::optional<Json> default_value;  // the definition's "default"
  Rule read;
  Rule write;
  std::optional<Json> fields;
  std::optional<std::string> strategy;
};

using FieldTable = std::map<std::string, FieldDef, std::less<>>;

}  // namespace varnel::schema
