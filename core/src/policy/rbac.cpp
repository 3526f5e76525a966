/*
 * Parses a role policy from JSON into grants indexed by role and model, then decides per caller
 * and model which grants apply and turns them into action checks, row conditions and field
 * narrowing. from_json fills grants and by_role, and decide reads both through governed, which
 * takes the policy from the registry's settings and returns nullopt for callers left to the static
 * rules. Every public check starts from that decision: action checks test its action union, row
 * checks combine its grants' owner and condition restrictions, and field overlays intersect the
 * static sets of policy/rules with its grants' field lists.
 */
#include "policy/rbac.h"

#include <algorithm>
#include <utility>

#include "error.h"

namespace varnel::policy {

namespace {

using schema::Registry;
using schema::Schema;

// Indexed by the Action value, so this order must match the enum: action_text reads it directly
// and parse_actions turns a found position back into an Action.
constexpr std::string_view kActionTexts[] = {"read", "insert", "update", "remove"};

// ---- parsing ----

RbacMode parse_mode(const Json* mode) {
  // A missing or null mode defaults to overlay; any other non-string value, or any other string,
  // reaches fail.
  if (mode == nullptr || mode->is_null()) return RbacMode::Overlay;
  if (mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "overlay") return RbacMode::Overlay;
    if (text == "enforce") return RbacMode::Enforce;
  }
  fail("RBAC mode {} 非法（仅支持 overlay / enforce）", {compact_json(*mode)});
}

ActionSet parse_actions(const Json& grant, std::string_view index) {
  const Json* actions = find_key(grant, "actions");
  // An empty array is tested first so it gets its own message; a missing or non-array value gets
  // the generic one.
  if (actions != nullptr && actions->is_array() && actions->empty()) {
    fail("RBAC grants[{}].actions 不能为空（不授权请移除该 grant）", {index});
  }
  if (actions == nullptr || !actions->is_array()) {
    fail("RBAC grants[{}].actions 必须是非空数组", {index});
  }
  ActionSet out;
  for (const Json& a : *actions) {
    if (!a.is_string()) fail("RBAC grants[{}].actions 含非字符串项 {}", {index, compact_json(a)});
    const auto& text = a.get_ref<const std::string&>();
    // "write" expands to insert, update and remove; repeats merge because ActionSet is a bit set.
    if (text == "write") {
      for (WriteAction w : {WriteAction::Insert, WriteAction::Update, WriteAction::Remove}) {
        out.add(action_of(w));
      }
      continue;
    }
    auto known = std::find(std::begin(kActionTexts), std::end(kActionTexts), text);
    if (known == std::end(kActionTexts)) {
      fail("RBAC grants[{}].actions 含非法值 \"{}\"（仅支持 read/insert/update/remove/write）",
           {index, text});
    }
    // The distance from the table's start is the Action value, e.g. "update" at position 2 gives
    // Action::Update.
    out.add(static_cast<Action>(known - std::begin(kActionTexts)));
  }
  return out;
}

std::optional<Names> parse_fields(const Json& grant, std::string_view key, std::string_view index) {
  const Json* v = find_key(grant, key);
  // Missing or null means no list, i.e. every field; an empty array is refused rather than read as
  // no field, and duplicate names collapse in the set.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    fail("RBAC grants[{}].{} 必须是字符串数组，实际 {}", {index, key, compact_json(*v)});
  }
  if (v->empty()) fail("RBAC grants[{}].{} 不能为空数组（全禁请移除该 grant）", {index, key});
  Names out;
  for (const Json& e : *v) {
    const std::string* name = non_empty_string(&e);
    if (name == nullptr) {
      fail("RBAC grants[{}].{} 含非法项 {}（须非空字符串）", {index, key, compact_json(e)});
    }
    out.insert(*name);
  }
  return out;
}

std::optional<Json> parse_condition(const Json& grant, std::string_view index) {
  const Json* c = find_key(grant, "condition");
  if (c == nullptr || c->is_null()) return std::nullopt;
  if (!c->is_object()) {
    fail("RBAC grants[{}].condition 必须是对象（等值条件），实际 {}", {index, compact_json(*c)});
  }
  for (const auto& [key, value] : c->items()) {
    // Only plain equality on field names is accepted, so empty keys and keys starting with $ are
    // refused; values must be scalars so grant_admits can compare them with ==.
    if (key.empty() || key.front() == '$') {
      fail("RBAC grants[{}].condition 键 \"{}\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）",
           {index, key});
    }
    if (value.is_array() || value.is_object()) {
      fail("RBAC grants[{}].condition[\"{}\"] 必须是标量（string/number/bool/null），实际 {}",
           {index, key, compact_json(value)});
    }
  }
  return *c;
}

Grant parse_grant(const Json& g, std::size_t position) {
  const std::string index = std::to_string(position);
  if (!g.is_object()) fail("RBAC grants[{}] 必须是对象", {index});
  // Reads a required non-empty string member, or reports which one is wrong, using the grant's
  // position in the message.
  auto text = [&](std::string_view key) {
    const std::string* s = non_empty_string(find_key(g, key));
    if (s == nullptr) fail("RBAC grants[{}].{} 必须是非空字符串", {index, key});
    return *s;
  };
  Grant grant;
  grant.role = text("role");
  grant.model = text("model");
  grant.actions = parse_actions(g, index);
  grant.read_fields = parse_fields(g, "readFields", index);
  grant.write_fields = parse_fields(g, "writeFields", index);
  grant.owner_only = is_truthy_key(g, "ownerOnly");
  grant.condition = parse_condition(g, index);
  return grant;
}

// ---- decisions ----

// The decision under the registry's policy; nullopt without a policy or
// when it does not govern the caller on the model.
std::optional<ModelDecision> governed(const Registry& registry, std::string_view model,
                                      const Context* ctx) {
  // Without an rbac policy in the settings nobody is governed, so every check below falls back to
  // the static rules.
  const Bundle& bundle = settings(registry);
  if (!bundle.rbac) return std::nullopt;
  return decide(*bundle.rbac, bundle.role_rules.exempt_roles, ctx, model);
}

void require_action(const ModelDecision& decision, const Schema& schema, Action action) {
  // Also refuses a governed caller with no matching grant, whose action set is empty (enforce
  // mode).
  if (!decision.actions.contains(action)) {
    fail("ERR_PERMISSION:RBAC:角色对 [{}] 无 [{}] 权限", {schema.name, action_text(action)});
  }
}

enum class FieldUse { Read, Write };

// The field lists that narrow `use`: those of the matching grants carrying
// a read (respectively write) action. Empty when nothing narrows: one of
// those grants has no list, or none carries such an action.
std::vector<const Names*> narrowing_lists(const ModelDecision& decision, FieldUse use) {
  std::vector<const Names*> lists;
  for (const Grant* g : decision.grants) {
    // Read narrowing comes from grants with read; write narrowing comes from grants with any of
    // insert, update or remove.
    bool carries =
        use == FieldUse::Read ? g->actions.contains(Action::Read) : g->actions.has_write();
    if (!carries) continue;
    const auto& fields = use == FieldUse::Read ? g->read_fields : g->write_fields;
    // One carrying grant without a list allows every field, which outweighs the other grants'
    // lists, so the result is empty to say nothing narrows.
    if (!fields) return {};
    lists.push_back(&*fields);
  }
  return lists;
}

std::optional<Names> union_of(const std::vector<const Names*>& lists) {
  if (lists.empty()) return std::nullopt;
  Names out;
  for (const Names* l : lists) out.insert(l->begin(), l->end());
  return out;
}

bool in_any(const std::vector<const Names*>& lists, const std::string& name) {
  return std::any_of(lists.begin(), lists.end(), [&](const Names* l) { return l->contains(name); });
}

std::optional<Names> overlay(const Registry& registry, std::string_view model, const Context* ctx,
                             std::optional<Names> base, FieldUse use) {
  auto decision = governed(registry, model, ctx);
  if (!decision) return base;
  auto lists = narrowing_lists(*decision, use);
  if (lists.empty()) return base;
  // Unrestricted base: the union of the lists plus _id. E.g. lists {a} and {b} give {a, b, _id}.
  if (!base) {
    auto out = union_of(lists);
    out->insert("_id");
    return out;
  }
  // Restricted base: keep each member some list names, and _id if present. E.g. base {_id, a, c}
  // with lists {a} and {b} becomes {_id, a}.
  std::erase_if(*base, [&](const std::string& n) { return n != "_id" && !in_any(lists, n); });
  return base;
}

// The value under the key itself when the document holds it, else the
// value at the dotted path through nested objects.
const Json* value_at(const Json& doc, std::string_view path) {
  // A key literally named "a.b" wins over the path a, then b.
  if (const Json* literal = find_key(doc, path)) return literal;
  const Json* cur = &doc;
  for (;;) {
    std::size_t dot = path.find('.');
    cur = find_key(*cur, path.substr(0, dot));
    // Stops at the first missing step, or after the last segment, returning what it found there.
    if (cur == nullptr || dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

// Whether the stored document lies within a restricting grant's rows. The
// owner part needs the caller's user id: without one it admits nothing.
bool grant_admits(const Grant& grant, const Context& ctx, const Json& doc) {
  if (!doc.is_object()) return false;
  // A grant with both an owner flag and a condition needs both to hold; is_creator fails without a
  // non-empty user id.
  if (grant.owner_only && !is_creator(ctx, doc)) return false;
  if (!grant.condition) return true;
  for (const auto& [key, expected] : grant.condition->items()) {
    const Json* actual = value_at(doc, key);
    // A missing key fails the match even when the expected value is null.
    if (actual == nullptr || *actual != expected) return false;
  }
  return true;
}

}  // namespace

std::string_view action_text(Action action) {
  return kActionTexts[static_cast<std::size_t>(action)];
}

WriteAction write_action_from_str(std::string_view text) {
  for (WriteAction w : {WriteAction::Insert, WriteAction::Update, WriteAction::Remove}) {
    // Matches by the shared action text, so "read" and "write" are refused here.
    if (action_text(action_of(w)) == text) return w;
  }
  fail("RBAC action \"{}\" 非法（仅支持 read / insert / update / remove）", {text});
}

RbacPolicy RbacPolicy::from_json(const Json& value) {
  if (!value.is_object()) fail("RBAC 策略必须是对象");
  RbacPolicy policy;
  policy.mode = parse_mode(find_key(value, "mode"));

  // Only the keys of roles are used, as managed role names; their values are ignored.
  if (const Json* roles = find_key(value, "roles"); roles != nullptr && !roles->is_null()) {
    if (!roles->is_object()) fail("RBAC roles 必须是对象，实际 {}", {compact_json(*roles)});
    for (const auto& [role, ignored] : roles->items()) {
      if (role.empty()) fail("RBAC roles 含空角色名");
      policy.roles.insert(policy.roles.end(), role);
    }
  }
  // In enforce mode the managed roles decide who is governed, so an empty set is refused at load.
  if (policy.mode == RbacMode::Enforce && policy.roles.empty()) {
    fail("RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）");
  }

  if (const Json* grants = find_key(value, "grants"); grants != nullptr && !grants->is_null()) {
    if (!grants->is_array()) fail("RBAC grants 必须是数组，实际 {}", {compact_json(*grants)});
    policy.grants.reserve(grants->size());
    for (std::size_t i = 0; i < grants->size(); ++i) {
      policy.grants.push_back(parse_grant((*grants)[i], i));
      const Grant& g = policy.grants.back();
      // Positions are pushed in ascending order, so each by_role list stays sorted; indices rather
      // than pointers are stored because grants is still growing here.
      policy.by_role[g.role][g.model].push_back(i);
    }
  }
  return policy;
}

std::optional<Names> ModelDecision::read_fields() const {
  return union_of(narrowing_lists(*this, FieldUse::Read));
}

std::optional<Names> ModelDecision::write_fields() const {
  return union_of(narrowing_lists(*this, FieldUse::Write));
}

std::optional<ModelDecision> decide(const RbacPolicy& policy,
                                    std::span<const std::string> exempt_roles, const Context* ctx,
                                    std::string_view model) {
  // No context, the system context and exempt roles are never governed, so any decision returned
  // below comes with a non-null ctx.
  if (ctx == nullptr || ctx->internal || has_any(*ctx, exempt_roles)) {
    return std::nullopt;
  }
  const auto roles = ctx->effective();
  // The positions of the grants of the caller's roles on the model, each
  // once (a role may be given twice, the model may be "*").
  std::vector<std::size_t> matching;
  for (const std::string& role : roles) {
    auto held = policy.by_role.find(role);
    if (held == policy.by_role.end()) continue;
    // Grants naming the model and grants naming "*" both apply.
    for (std::string_view named : {model, std::string_view("*")}) {
      if (auto it = held->second.find(named); it != held->second.end()) {
        matching.insert(matching.end(), it->second.begin(), it->second.end());
      }
    }
  }
  // Duplicates come from a repeated role or a model literally named "*"; e.g. roles [editor,
  // editor] with editor holding post:[0] and *:[2] gather [0, 2, 0, 2], which becomes [0, 2] in
  // policy order.
  std::sort(matching.begin(), matching.end());
  matching.erase(std::unique(matching.begin(), matching.end()), matching.end());
  ModelDecision decision;
  decision.grants.reserve(matching.size());
  for (std::size_t i : matching) {
    const Grant& g = policy.grants[i];
    decision.actions |= g.actions;
    decision.grants.push_back(&g);
  }
  // Overlay governs only callers with a matching grant. Enforce governs any caller holding a
  // managed role, even with no grant, who then gets an empty decision and is refused every action.
  bool is_governed =
      policy.mode == RbacMode::Enforce
          ? std::any_of(roles.begin(), roles.end(),
                        [&](const std::string& r) { return policy.roles.contains(r); })
          : !decision.grants.empty();
  if (!is_governed) return std::nullopt;
  return decision;
}

bool role_permits(const Registry& registry, const Schema& schema, const Context* ctx,
                  Action action) {
  auto decision = governed(registry, schema.name, ctx);
  // An ungoverned caller passes here; the static rules are applied elsewhere.
  return !decision || decision->actions.contains(action);
}

void ensure_role_permits(const Registry& registry, const Schema& schema, const Context* ctx,
                         Action action) {
  if (auto decision = governed(registry, schema.name, ctx)) {
    require_action(*decision, schema, action);
  }
}

void ensure_write_on_doc(const Registry& registry, const Schema& schema, const Context* ctx,
                         WriteAction write, const Json& doc) {
  auto decision = governed(registry, schema.name, ctx);
  if (!decision) return;
  const Action action = action_of(write);
  require_action(*decision, schema, action);
  for (const Grant* g : decision->grants) {
    if (!g->actions.contains(action)) continue;
    // ctx is non-null because decide returns nullopt without a context. One grant with the action
    // and neither owner flag nor condition admits every document; otherwise the document must lie
    // in some grant's rows.
    if ((!g->owner_only && !g->condition) || grant_admits(*g, *ctx, doc)) return;
  }
  fail("ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于本人/条件内文档",
       {schema.name, action_text(action)});
}

std::optional<Json> grant_row_restriction(const Grant& grant, const Context& ctx) {
  // Example: an owner-only grant with condition {status: "open"} for user u1 gives {$and:
  // [{createdBy: u1}, {status: "open"}]}.
  if (!grant.owner_only) return grant.condition;
  Json owner = owner_condition(ctx);
  if (!grant.condition) return owner;
  Json both = Json::array();
  both.push_back(std::move(owner));
  both.push_back(*grant.condition);
  return Json::object({{"$and", std::move(both)}});
}

std::optional<Json> row_condition(const Registry& registry, const Schema& schema,
                                  const Context* ctx, Action action) {
  auto decision = governed(registry, schema.name, ctx);
  if (!decision) return std::nullopt;
  Json restrictions = Json::array();
  for (const Grant* g : decision->grants) {
    if (!g->actions.contains(action)) continue;
    auto restriction = grant_row_restriction(*g, *ctx);
    if (!restriction) return std::nullopt;  // an unrestricted grant lifts every row limit
    restrictions.push_back(std::move(*restriction));
  }
  // No grant carries the action, so no restriction is produced; refusing the action itself is left
  // to the action checks.
  if (restrictions.empty()) return std::nullopt;
  if (restrictions.size() == 1) return std::move(restrictions[0]);
  // Example: an owner-only grant for u1 and a grant with {status: "open"} give {$or: [{createdBy:
  // u1}, {status: "open"}]}.
  return Json::object({{"$or", std::move(restrictions)}});
}

std::optional<Json> merge_row_condition(const Registry& registry, const Schema& schema,
                                        const Context* ctx, Action action,
                                        std::optional<Json> condition) {
  auto row = row_condition(registry, schema, ctx, action);
  // A missing, non-object or empty caller condition is replaced by the row condition alone.
  if (!condition || !condition->is_object() || condition->empty()) return row;
  if (!row) return condition;
  Json both = Json::array();
  both.push_back(std::move(*condition));
  both.push_back(std::move(*row));
  return Json::object({{"$and", std::move(both)}});
}

std::vector<std::string> probe_condition_fields(const Registry& registry, const Schema& schema,
                                                const Context* ctx, Action action) {
  std::vector<std::string> fields;
  auto decision = governed(registry, schema.name, ctx);
  if (!decision) return fields;
  for (const Grant* g : decision->grants) {
    if (!g->actions.contains(action) || !g->condition) continue;
    for (const auto& [key, ignored] : g->condition->items()) {
      // A linear search removes repeats and keeps the order in which keys are first seen.
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) fields.push_back(key);
    }
  }
  return fields;
}

std::optional<Names> overlay_readable_fields(const Registry& registry, std::string_view model,
                                             const Context* ctx, std::optional<Names> base) {
  return overlay(registry, model, ctx, std::move(base), FieldUse::Read);
}

std::optional<Names> overlay_writable_fields(const Registry& registry, std::string_view model,
                                             const Context* ctx, std::optional<Names> base) {
  return overlay(registry, model, ctx, std::move(base), FieldUse::Write);
}

bool is_field_readable_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                               std::string_view path) {
  if (!is_field_readable(settings(registry).role_rules, schema, ctx, path)) return false;
  auto decision = governed(registry, schema.name, ctx);
  if (!decision) return true;
  auto lists = narrowing_lists(*decision, FieldUse::Read);
  // Only the first path segment is matched, so "address.city" needs "address" in a list.
  return lists.empty() || in_any(lists, std::string(path.substr(0, path.find('.'))));
}

Json filter_writable_data_overlay(const Registry& registry, const Schema& schema,
                                  const Context* ctx, const Json& data) {
  if (!data.is_object()) return data;
  auto writable = overlay_writable_fields(
      registry, schema.name, ctx, get_writable_fields(settings(registry).role_rules, schema, ctx));
  return writable ? keep_writable_keys(data, *writable) : data;
}

}  // namespace varnel::policy
