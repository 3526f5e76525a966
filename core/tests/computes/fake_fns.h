// A compute-callback registry for the core tests: callbacks are C++
// functions; every call is recorded with the document it was given.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "computes/registry.h"
#include "error.h"

namespace varnel::testing {

class FakeFns : public computes::FnRegistry {
 public:
  using Fn = std::function<Json(const Json&)>;

  FakeFns& set(std::string name, Fn fn) {
    fns_[std::move(name)] = std::move(fn);
    return *this;
  }

  // A callback failing with `message`.
  FakeFns& fail_with(std::string name, std::string message) {
    failures_[std::move(name)] = std::move(message);
    return *this;
  }

  computes::FnResult call_sync(std::string_view name, const Json& argument) override {
    calls.emplace_back(std::string(name), argument);
    if (auto f = failures_.find(name); f != failures_.end()) {
      return computes::FnResult::failure(f->second);
    }
    auto it = fns_.find(name);
    if (it == fns_.end()) {
      return computes::FnResult::failure(format("计算列 {} 未注册同步实现", {name}));
    }
    return computes::FnResult::success(it->second(argument));
  }

  computes::FnResult call_async(std::string_view name, const Json&) override {
    return computes::FnResult::failure(format("async {}", {name}));
  }

  std::vector<std::pair<std::string, Json>> calls;

 private:
  std::map<std::string, Fn, std::less<>> fns_;
  std::map<std::string, std::string, std::less<>> failures_;
};

}  // namespace varnel::testing
