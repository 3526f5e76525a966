// Shared helpers of the local evaluator tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "error.h"
#include "local/pipeline.h"
#include "types.h"

namespace varnel::local::testing {

inline Json J(const std::string& text) {
  return Json::parse(text);
}

// Runs f and returns the CoreError message it throws ("" when none).
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const CoreError& e) {
    return e.message();
  }
  return "";
}

// Runs the stages over the rows as collection "c", beside the other
// collections.
inline Json run_on(const std::string& rows, const std::string& stages,
                   const std::string& others = "{}") {
  Json collections = J(others);
  collections["c"] = J(rows);
  return run(collections, "c", J(stages));
}

inline std::string run_error(const std::string& rows, const std::string& stages) {
  return error_of([&] { run_on(rows, stages); });
}

}  // namespace varnel::local::testing
