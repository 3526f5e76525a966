// Query text from outside: tokenizing never fails, parsing fails only with a
// parse error, and a parsed tree survives its JSON form. Under text2query a
// text either reads as the standard reading reads it or is refused with a
// text2query message.
// libFuzzer options: -max_len=8192 -dict=fuzz/gql.dict

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "pipeline/parse.h"
#include "pipeline/profile.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = pipeline::tokenize(text);
  for (const auto& token : tokens) {
    // dump() refuses text that is not UTF-8, so this also checks token texts.
    (void)pipeline::token_to_value(token).dump();
  }
  // parse_gql tokenizes into a buffer kept between calls: it must give what
  // parsing these tokens gives, error or tree.
  std::string direct;
  try {
    direct = pipeline::parse_gql(text).to_value().dump();
  } catch (const CoreError& e) {
    direct = e.message();
  }
  static const Json kParams = {{"a", 1}, {"b", nullptr}, {"w", Json::object()}};
  try {
    if (pipeline::parse_query(text, kParams, true).to_value().dump() != direct) __builtin_trap();
  } catch (const CoreError& e) {
    if (e.kind() != ErrorKind::Text2Query && e.message() != direct) __builtin_trap();
  }
  try {
    pipeline::Ast ast = pipeline::parse(tokens);
    Json form = ast.to_value();
    if (form.dump() != direct) __builtin_trap();
    if (pipeline::Ast::from_value(form).to_value() != form) __builtin_trap();
  } catch (const CoreError& e) {
    if (!e.message().starts_with("ERR_GQL_PARSE:") || e.message() != direct) __builtin_trap();
  }
  return 0;
}
