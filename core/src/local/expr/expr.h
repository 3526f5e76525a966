// Aggregation expressions evaluated against one document: literals, field
// references ("$a.b"), variables ("$$v.x") and the operators of
// operators.h. Unsupported operators and bad operands are refused with a
// message naming them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "types.h"

namespace varnel::local {

// The result of an expression: borrowed from the document or the
// variables when it is a plain reference, owned otherwise.
class Value {
 public:
  Value();
  explicit Value(const Json* borrowed) : ptr_(borrowed) {}
  explicit Value(Json owned) : own_(std::move(owned)), ptr_(&own_) {}
  Value(Value&& other) noexcept
      : own_(std::move(other.own_)), ptr_(other.owned() ? &own_ : other.ptr_) {}
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  const Json& operator*() const { return *ptr_; }
  const Json* operator->() const { return ptr_; }
  Json take() &&;

 private:
  bool owned() const { return ptr_ == &own_; }
  Json own_;
  const Json* ptr_;
};

// The constant sub-expressions met while one command runs (arrays and
// objects that read neither the document nor a variable), by address:
// each is evaluated the first time it is met and borrowed from here after
// that, instead of being built anew for every document. The expressions
// must outlive it.
class Constants {
 public:
  // The value of `expr` when it is constant, made by `make` the first time;
  // nullptr when it is not.
  template <typename Make>
  const Json* value(const Json& expr, Make&& make) {
    auto [it, fresh] = known_.try_emplace(&expr);
    Known& known = it->second;  // stays valid while `make` adds entries
    if (fresh) known.constant = is_constant(expr, 0);
    if (!known.constant) return nullptr;
    if (!known.value) known.value = make();
    return &*known.value;
  }

 private:
  struct Known {
    bool constant = false;
    std::optional<Json> value;
  };
  static bool is_constant(const Json& expr, std::size_t depth);

  std::unordered_map<const Json*, Known> known_;
};

// Evaluates expressions against one document and the variables (an
// object); operators evaluate their operands through eval().
class Evaluator {
 public:
  Evaluator(const Json& doc, const Json& vars, Constants& constants)
      : doc_(doc), vars_(vars), constants_(&constants) {}

  // Throws CoreError for unsupported operators and bad operands.
  Value eval(const Json& expr);

 private:
  Value eval_uncached(const Json& expr);
  Value eval_string(const Json& expr);
  Value variable(std::string_view ref);
  bool field(const Json& cur, std::string_view path, bool has_segments, Value& out);

  const Json& doc_;
  const Json& vars_;
  // nullptr while a constant is made: its parts are not kept on their own.
  Constants* constants_;
  std::size_t depth_ = 0;
};

Value evaluate(const Json& expr, const Json& doc, const Json& vars, Constants& constants);
Json eval_expr(const Json& expr, const Json& doc, const Json& vars, Constants& constants);

// The truth of a value inside expressions: null, false and numbers equal
// to zero are false, everything else true.
bool expr_truthy(const Json& value);

// The variables of an evaluation that binds none.
const Json& no_vars();

}  // namespace varnel::local
