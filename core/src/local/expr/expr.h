// Aggregation expressions evaluated against one document: literals, field
// references ("$a.b"), variables ("$$v.x") and the operators of
// operators.h. Unsupported operators and bad operands are refused with a
// message naming them.
#pragma once

#include <cstddef>
#include <string_view>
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

// Evaluates expressions against one document and the variables (an
// object); operators evaluate their operands through eval().
class Evaluator {
 public:
  Evaluator(const Json& doc, const Json& vars) : doc_(doc), vars_(vars) {}

  // Throws CoreError for unsupported operators and bad operands.
  Value eval(const Json& expr);

 private:
  Value eval_string(const Json& expr);
  Value variable(std::string_view ref);
  bool field(const Json& cur, std::string_view path, bool has_segments, Value& out);

  const Json& doc_;
  const Json& vars_;
  std::size_t depth_ = 0;
};

Value evaluate(const Json& expr, const Json& doc, const Json& vars);
Json eval_expr(const Json& expr, const Json& doc, const Json& vars);

// The truth of a value inside expressions: null, false and numbers equal
// to zero are false, everything else true.
bool expr_truthy(const Json& value);

// The variables of an evaluation that binds none.
const Json& no_vars();

}  // namespace varnel::local
