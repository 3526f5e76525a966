/*
 * Evaluates aggregation expressions against one document and an object of bound variables. eval
 * sends arrays and non-extended objects through the Constants cache and falls back to
 * eval_uncached. eval_uncached resolves strings as literals, field paths or variables, builds
 * arrays and literal objects element by element, and runs single-key "$" objects through the
 * operator table. A Value either owns its result or points into the expression, document or
 * variables, so those must outlive it. take() then yields an owned Json.
 */
#include "local/expr/expr.h"

#include "bson.h"
#include "error.h"
#include "local/expr/operators.h"
#include "local/value.h"

namespace varnel::local {

namespace {

using Array = Json::array_t;
using Object = Json::object_t;

}  // namespace

// A default Value points at the shared null, so missing results allocate nothing.
Value::Value() : ptr_(&null_value()) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    own_ = std::move(other.own_);
    // After the move, the owned result lives in this object's own_, so the pointer must target it
    // and not the moved-from object.
    ptr_ = other.owned() ? &own_ : other.ptr_;
  }
  return *this;
}

Json Value::take() && {
  // A borrowed value is copied, because it points into data this Value does not own.
  return owned() ? std::move(own_) : *ptr_;
}

bool Constants::is_constant(const Json& expr, std::size_t depth) {
  // Deeper than any expression evaluates: left to the evaluator's refusal.
  if (depth > kMaxDepth) return false;
  switch (expr.type()) {
    case Json::value_t::string: {
      const auto& s = expr.get_ref<const std::string&>();
      // "$a" and "$$v" depend on the document or the variables, so only strings without a leading
      // "$" are constant.
      return s.empty() || s[0] != '$';
    }
    case Json::value_t::array:
      for (const Json& e : expr.get_ref<const Array&>()) {
        if (!is_constant(e, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      // An operator's operands and a literal object's values alike.
      if (bson::is_extended(expr)) return true;
      for (const auto& [k, v] : expr.get_ref<const Object&>()) {
        if (!is_constant(v, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

Value Evaluator::eval(const Json& expr) {
  const bool container = expr.is_array() || (expr.is_object() && !bson::is_extended(expr));
  if (!container || constants_ == nullptr) return eval_uncached(expr);
  const Json* constant = constants_->value(expr, [&] {
    // The cache is detached while the value is computed, so nested subexpressions are not cached
    // separately. It is restored on both return and throw.
    Constants* kept = std::exchange(constants_, nullptr);
    try {
      Json made = eval_uncached(expr).take();
      constants_ = kept;
      return made;
    } catch (...) {
      constants_ = kept;
      throw;
    }
  });
  // When the cache yields no value, the expression is evaluated directly.
  return constant != nullptr ? Value(constant) : eval_uncached(expr);
}

Value Evaluator::eval_uncached(const Json& expr) {
  switch (expr.type()) {
    case Json::value_t::string:
      return eval_string(expr);
    case Json::value_t::array: {
      // Each array or object level counts against the depth limit, and DepthGuard throws beyond
      // it.
      DepthGuard guard(depth_, "表达式");
      Json out = Json::array();
      auto& arr = out.get_ref<Array&>();
      arr.reserve(expr.size());
      for (const Json& e : expr.get_ref<const Array&>()) arr.push_back(eval(e).take());
      return Value(std::move(out));
    }
    case Json::value_t::object: {
      if (bson::is_extended(expr)) return Value(&expr);
      const auto& map = expr.get_ref<const Object&>();
      DepthGuard guard(depth_, "表达式");
      // Only an object with exactly one key starting with "$" is an operator call. {"$a": 1, "b":
      // 2} is a literal object whose values are each evaluated.
      if (map.size() == 1 && !map.begin()->first.empty() && map.begin()->first[0] == '$') {
        std::string_view name = std::string_view(map.begin()->first).substr(1);
        const Operator* op = find_operator(name);
        if (op == nullptr) {
          fail("不支持的聚合表达式算子: ${}（本地求值器仅支持 {}，拒绝静默）",
               {name, operator_names()});
        }
        return op->run(*this, op->name, map.begin()->second);
      }
      Json out = Json::object();
      auto& obj = out.get_ref<Object&>();
      for (const auto& [k, v] : map) obj.emplace_hint(obj.end(), k, eval(v).take());
      return Value(std::move(out));
    }
    default:
      return Value(&expr);
  }
}

Value Evaluator::eval_string(const Json& expr) {
  std::string_view s = expr.get_ref<const std::string&>();
  if (s.empty() || s[0] != '$') return Value(&expr);
  // "$$v" is a variable. A lone "$" has no path segments, so it yields the whole document, while
  // "$a.b" yields the path "a.b".
  if (s.size() >= 2 && s[1] == '$') return variable(s.substr(2));
  Value out;
  if (field(doc_, s.substr(1), s.size() > 1, out)) return out;
  return Value();
}

Value Evaluator::variable(std::string_view ref) {
  std::size_t dot = ref.find('.');
  std::string_view name = ref.substr(0, dot);
  const Json* bound = find_key(vars_, name);
  if (bound == nullptr) {
    // An unbound name is null; one written as a system variable ($$ROOT,
    // $$CURRENT, $$NOW, ...: an upper-case first letter) would be taken
    // for a value the evaluator does not have, so it is refused.
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
      fail(
          "不支持的系统变量 $${}（本地求值器没有内建变量，拒绝静默按 null 求值：当前文档的字段请用 "
          "\"$字段\" 引用，时刻等取值请由调用方写进表达式）",
          {name});
    }
    return Value();
  }
  if (dot == std::string_view::npos) return Value(bound);
  // "$$v.x.y" looks up v, then the path x.y inside its value, and a missing path yields null.
  const Json* v = get_path(*bound, ref.substr(dot + 1));
  return v == nullptr ? Value() : Value(v);
}

// A field reference: arrays met on the way are entered, giving the array
// of what their elements hold at the rest of the path. False when missing.
bool Evaluator::field(const Json& cur, std::string_view path, bool has_segments, Value& out) {
  if (!has_segments) {
    out = Value(&cur);
    return true;
  }
  if (cur.is_object()) {
    std::size_t dot = path.find('.');
    const auto& map = cur.get_ref<const Object&>();
    auto it = map.find(path.substr(0, dot));
    if (it == map.end()) return false;
    bool more = dot != std::string_view::npos;
    return field(it->second, more ? path.substr(dot + 1) : std::string_view(), more, out);
  }
  // Inside an array, scalar elements are skipped and nested arrays are walked with the same path.
  // With a = [{b:1},{c:2},[{b:3}]], "$a.b" gives [1,[3]].
  if (!cur.is_array()) return false;
  // The result is an array even when no element holds the path, for example [] rather than
  // missing.
  Json found = Json::array();
  for (const Json& e : cur.get_ref<const Array&>()) {
    if (!e.is_object() && !e.is_array()) continue;
    Value v;
    if (field(e, path, true, v)) found.push_back(std::move(v).take());
  }
  out = Value(std::move(found));
  return true;
}

Value evaluate(const Json& expr, const Json& doc, const Json& vars, Constants& constants) {
  Evaluator ev(doc, vars, constants);
  return ev.eval(expr);
}

Json eval_expr(const Json& expr, const Json& doc, const Json& vars, Constants& constants) {
  return evaluate(expr, doc, vars, constants).take();
}

bool expr_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Numbers are truthy when non-zero. Strings, arrays and objects are always truthy, even empty
  // ones.
  if (value.is_number()) return value.get<double>() != 0.0;
  return true;
}

const Json& no_vars() {
  // A shared empty object for evaluations that bind no variables.
  static const Json kEmpty = Json::object();
  return kEmpty;
}

}  // namespace varnel::local
