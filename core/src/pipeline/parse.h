// The parser of query text: a model name, optional arguments and an optional
// selection of fields and relations.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "pipeline/ast.h"
#include "pipeline/token.h"

namespace varnel::pipeline {

// A token the grammar lets the parser pass over, with its position in the
// token list.
struct PassedToken {
  Token token;
  std::size_t pos;
};
// What the parser passed over without a trace in the tree.
struct Unread {
  std::optional<PassedToken> trailing;   // the first token after the root selection
  std::optional<PassedToken> valueless;  // the key of the first argument whose value is punctuation
  std::optional<PassedToken>
      repeated;  // the key of the first argument that replaces an earlier one
};

// Fails with an "ERR_GQL_PARSE:" message; tokens after the root selection are
// ignored. What was passed over goes to `unread` when given.
Ast parse(std::span<const Token> tokens, Unread* unread = nullptr);

// tokenize, then parse.
Ast parse_gql(std::string_view text);
// The same, showing the tokens to `seen` first (they live only for the call)
// and what the parse passed over to `unread` when given.
using SeenTokens = std::function<void(std::span<const Token>)>;
Ast parse_gql(std::string_view text, const SeenTokens& seen, Unread* unread = nullptr);

}  // namespace varnel::pipeline
