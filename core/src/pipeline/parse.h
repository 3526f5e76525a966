// The parser of query text: a model name, optional arguments and an optional
// selection of fields and relations.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "pipeline/ast.h"
#include "pipeline/token.h"

namespace varnel::pipeline {

// Fails with an "ERR_GQL_PARSE:" message; tokens after the root selection are
// ignored.
Ast parse(std::span<const Token> tokens);

// tokenize, then parse.
Ast parse_gql(std::string_view text);
// The same, showing the tokens to `seen` first (they live only for the call).
Ast parse_gql(std::string_view text, const std::function<void(std::span<const Token>)>& seen);

}  // namespace varnel::pipeline
