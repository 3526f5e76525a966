// Commands and collections from outside, as one arbitrary JSON object
// {"collections": ..., "command": ...}, run by the local evaluator: a
// command either gives the envelope or fails with a message, whatever the
// filters, pipelines, updates or documents; a read hands the collections
// back as given, and a write reports its own collection changed.
// libFuzzer options: -max_len=4096 -dict=fuzz/local_eval.dict

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "local/eval.h"
#include "local/value.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json input = Json::parse(data, data + size, nullptr, false);
  if (input.is_discarded() || !input.is_object()) return 0;
  const Json& collections = local::member_or_null(input, "collections");
  const Json& command = local::member_or_null(input, "command");
  Json env;
  try {
    env = local::eval_command(collections, command);
  } catch (const CoreError&) {
    return 0;
  }
  if (!env.is_object() || env.size() != 3) __builtin_trap();
  const Json& changed = local::member_or_null(env, "changed");
  const Json& kind = command["kind"];
  bool read =
      kind == "find" || kind == "findOne" || kind == "countDocuments" || kind == "aggregate";
  if (read) {
    if (!changed.empty() || env["collections"] != collections) __builtin_trap();
  } else if (changed != Json::array({command["collection"]})) {
    __builtin_trap();
  }
  return 0;
}
