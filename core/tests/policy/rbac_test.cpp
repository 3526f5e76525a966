/*
 * Tests the role-based access layer from parsing to enforcement. Policy JSON becomes an RbacPolicy
 * through from_json, which throws on the first fault, and is installed on a Registry through
 * settings_for_change. decide, ensure_role_permits, the row-condition functions and the field
 * overlays then read it together with a caller Context. The helpers build the contexts, the
 * policies and a registry holding Doc and Other, with the models registered before the policy is
 * set. The PolicyOverrides tests check that with_policy derives registry views that share the base
 * catalog but carry their own settings.
 */
#include "policy/rbac.h"

#include <gtest/gtest.h>

#include "policy/view.h"
#include "support.h"

namespace varnel::policy {
namespace {

using schema::Registry;
using testing::error_of;
using testing::parse;

// Dereferences the optional without a check, so every text passed here must yield a context.
Context ctx(const char* value) {
  return *context_from_value(parse(value));
}

// from_json throws on malformed input, and the parse tests catch this through error_of.
RbacPolicy policy(const char* text) {
  return RbacPolicy::from_json(parse(text));
}

Names names(std::initializer_list<const char*> list) {
  return Names(list.begin(), list.end());
}

// A registry with the model Doc (fields a, b, c and "secret", readable by
// "boss" only) and the model Other, under the given policy.
Registry registry(const char* rbac_text) {
  // Doc's "secret" field has its own read and write roles, which the overlay tests rely on to show
  // that static field rules still apply under a grant.
  Registry r;
  r.register_one(parse(R"({"name": "Doc", "timestamps": false,
      "fields": {"a": "string", "b": "string", "c": "string",
                 "secret": {"type": "string", "read": ["boss"], "write": ["boss"]}}})"),
                 schema::Gate::Passed);
  r.register_one(parse(R"({"name": "Other", "timestamps": false, "fields": {"x": "string"}})"),
                 schema::Gate::Passed);
  // Passing nullptr leaves no RBAC policy installed. The "none" registry in RbacEnsure shows that
  // role checks then pass.
  if (rbac_text != nullptr)
    settings_for_change(r).rbac = std::make_shared<const RbacPolicy>(policy(rbac_text));
  return r;
}

// Turns an optional condition into text, using "none" for an absent one, so that expected
// conditions, including the absent case, can be compared as strings.
std::string dump(const std::optional<Json>& v) {
  return v ? v->dump() : "none";
}

// Each case must fail with exactly one message. {"mode": 1, "roles": 3} reports the mode, not the
// roles. An enforce policy with empty roles is reported before the invalid "grants": 5. An invalid
// readFields item is reported before the empty writeFields. Grant indexes in the messages count
// from 0.
TEST(RbacParse, RefusesWithTheFirstFault) {
  struct Case {
    const char* policy;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "RBAC 策略必须是对象"},
      {R"({"mode": "strict"})", R"(RBAC mode "strict" 非法（仅支持 overlay / enforce）)"},
      {R"({"mode": 1, "roles": 3})", "RBAC mode 1 非法（仅支持 overlay / enforce）"},
      {R"({"roles": ["a"]})", R"(RBAC roles 必须是对象，实际 ["a"])"},
      {R"({"roles": {"": 1, "a": 1}})", "RBAC roles 含空角色名"},
      {R"({"mode": "enforce"})",
       "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"},
      {R"({"mode": "enforce", "roles": {}, "grants": 5})",
       "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"},
      {R"({"grants": {"a": 1}})", R"(RBAC grants 必须是数组，实际 {"a":1})"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"]}, 7]})",
       "RBAC grants[1] 必须是对象"},
      {R"({"grants": [{"model": "M", "actions": ["read"]}]})",
       "RBAC grants[0].role 必须是非空字符串"},
      {R"({"grants": [{"role": "a", "model": "", "actions": ["read"]}]})",
       "RBAC grants[0].model 必须是非空字符串"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": []}]})",
       "RBAC grants[0].actions 不能为空（不授权请移除该 grant）"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": "read"}]})",
       "RBAC grants[0].actions 必须是非空数组"},
      {R"({"grants": [{"role": "a", "model": "M"}]})", "RBAC grants[0].actions 必须是非空数组"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read", null, "x"]}]})",
       "RBAC grants[0].actions 含非字符串项 null"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read", "Read"]}]})",
       R"(RBAC grants[0].actions 含非法值 "Read"（仅支持 read/insert/update/remove/write）)"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "readFields": "a"}]})",
       R"(RBAC grants[0].readFields 必须是字符串数组，实际 "a")"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "readFields": []}]})",
       "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "writeFields": ["a", ""]}]})",
       R"(RBAC grants[0].writeFields 含非法项 ""（须非空字符串）)"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "readFields": [2],
           "writeFields": []}]})",
       "RBAC grants[0].readFields 含非法项 2（须非空字符串）"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "condition": [1]}]})",
       "RBAC grants[0].condition 必须是对象（等值条件），实际 [1]"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "condition": {"$or": 1}}]})",
       R"(RBAC grants[0].condition 键 "$or" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）)"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "condition": {"": 1}}]})",
       R"(RBAC grants[0].condition 键 "" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）)"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"],
           "condition": {"status": {"$in": [1]}, "$x": 1}}]})",
       R"(RBAC grants[0].condition 键 "$x" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）)"},
      {R"({"grants": [{"role": "a", "model": "M", "actions": ["read"],
           "condition": {"status": {"$in": [1]}}}]})",
       R"(RBAC grants[0].condition["status"] 必须是标量（string/number/bool/null），实际 {"$in":[1]})"},
  };
  // These parse messages carry no ERR_ prefix, unlike the permission refusals later in this file.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { policy(c.policy); }), c.message) << c.policy;
  }
}

// A null mode, null roles, null grants and unknown keys such as "other" and "x" are tolerated and
// take their defaults. "ownerOnly": "yes" counts as true and 0 as false, and writeFields: null
// means no list.
TEST(RbacParse, ReadsGrants) {
  RbacPolicy p = policy(R"({"mode": null, "roles": null, "other": 1, "grants": [
      {"role": "a", "model": "M", "actions": ["write", "insert"], "ownerOnly": "yes", "x": 1},
      {"role": "b", "model": "*", "actions": ["read", "read"], "readFields": ["f", "g", "f"],
       "writeFields": null, "ownerOnly": 0, "condition": {"team": "t", "n": null}}]})");
  EXPECT_EQ(p.mode, RbacMode::Overlay);
  EXPECT_TRUE(p.roles.empty());
  ASSERT_EQ(p.grants.size(), 2u);
  const Grant& w = p.grants[0];
  EXPECT_FALSE(w.actions.contains(Action::Read));
  // The "write" action expands to insert, update and remove, and read is not included.
  for (Action a : {Action::Insert, Action::Update, Action::Remove})
    EXPECT_TRUE(w.actions.contains(a));
  EXPECT_TRUE(w.owner_only);
  EXPECT_FALSE(w.condition);
  EXPECT_FALSE(w.read_fields);
  const Grant& r = p.grants[1];
  EXPECT_EQ(r.model, "*");
  EXPECT_TRUE(r.actions.contains(Action::Read));
  EXPECT_FALSE(r.actions.has_write());
  // The duplicate "f" collapses, so the list from ["f", "g", "f"] equals one holding f and g.
  EXPECT_EQ(r.read_fields, names({"f", "g"}));
  EXPECT_FALSE(r.write_fields);
  EXPECT_FALSE(r.owner_only);
  // The expected text lists "n" before "team", although the policy gave them in the other order.
  EXPECT_EQ(dump(r.condition), R"({"n":null,"team":"t"})");

  // Roles whose values are null still count, giving 2. "grants": null yields no grants.
  RbacPolicy e = policy(R"({"mode": "enforce", "roles": {"m": null, "n": 1}, "grants": null})");
  EXPECT_EQ(e.mode, RbacMode::Enforce);
  EXPECT_EQ(e.roles.size(), 2u);
  EXPECT_TRUE(e.grants.empty());
}

// decide returns no decision for callers the policy does not govern: no context, an internal
// context, a caller with the exempt role "root", or a caller without a matching role. Overlay
// governs only callers with a matching grant. Enforce governs a managed role even without a grant
// (m on Other gives 0 grants). It ignores an unmanaged role's grant on its own, but keeps that
// grant when a managed role is also present (m and u on Doc give 2).
TEST(RbacDecide, WhoIsGoverned) {
  const RbacPolicy overlay = policy(R"({"roles": {"m": 1}, "grants": [
      {"role": "m", "model": "Doc", "actions": ["read"]},
      {"role": "u", "model": "*", "actions": ["insert"]}]})");
  const RbacPolicy enforce = policy(R"({"mode": "enforce", "roles": {"m": 1}, "grants": [
      {"role": "m", "model": "Doc", "actions": ["read"]},
      {"role": "u", "model": "*", "actions": ["insert"]}]})");
  const std::vector<std::string> exempt = {"root"};

  struct Case {
    const char* ctx;  // nullptr: no context
    const char* model;
    // -1 means decide must return no decision; any other value is the expected number of grants.
    int overlay_grants;  // -1: not governed
    int enforce_grants;
  };
  const Case cases[] = {
      {nullptr, "Doc", -1, -1},
      {R"({"internal": true, "role": "m"})", "Doc", -1, -1},
      {R"({"roles": ["m", "root"]})", "Doc", -1, -1},
      {R"({"role": "m"})", "Doc", 1, 1},          // managed, matching grant
      {R"({"role": "m"})", "Other", -1, 0},       // managed, no grant: enforce governs with nothing
      {R"({"role": "u"})", "Other", 1, -1},       // unmanaged with a "*" grant: enforce ignores it
      {R"({"roles": ["m", "u"]})", "Doc", 2, 2},  // enforce keeps the unmanaged role's grant
      {R"({"role": "v"})", "Doc", -1, -1},
      {"{}", "Doc", -1, -1},
  };
  for (const Case& c : cases) {
    std::optional<Context> context;
    if (c.ctx != nullptr) context = ctx(c.ctx);
    const Context* p = context ? &*context : nullptr;
    // Each case is run against the overlay policy and the enforce policy, each paired with its own
    // expected count.
    const std::pair<const RbacPolicy*, int> modes[] = {{&overlay, c.overlay_grants},
                                                       {&enforce, c.enforce_grants}};
    for (auto [pol, expected] : modes) {
      auto d = decide(*pol, exempt, p, c.model);
      SCOPED_TRACE(std::string(c.ctx ? c.ctx : "none") + " on " + c.model);
      if (expected < 0) {
        EXPECT_FALSE(d);
      } else {
        ASSERT_TRUE(d);
        EXPECT_EQ(static_cast<int>(d->grants.size()), expected);
      }
    }
  }
}

// read_fields joins the readFields of the grants that carry read only, giving x and y from the
// first grant and z from the second. The insert grant's "ignored" is left out. write_fields joins
// x from the update grant and w from the insert grant. The decision's actions are the union across
// all three grants.
TEST(RbacDecide, FieldListsOfTheDecision) {
  const RbacPolicy p = policy(R"({"grants": [
      {"role": "a", "model": "M", "actions": ["read"], "readFields": ["x", "y"]},
      {"role": "a", "model": "M", "actions": ["read", "update"], "readFields": ["z"],
       "writeFields": ["x"]},
      {"role": "a", "model": "M", "actions": ["insert"], "readFields": ["ignored"],
       "writeFields": ["w"]},
      {"role": "b", "model": "M", "actions": ["read"]},
      {"role": "c", "model": "M", "actions": ["update"], "readFields": ["x"]}]})");
  const Context a = ctx(R"({"role": "a"})");
  auto d = decide(p, {}, &a, "M");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read_fields(), names({"x", "y", "z"}));  // only grants carrying "read"
  EXPECT_EQ(d->write_fields(), names({"w", "x"}));
  for (Action act : {Action::Read, Action::Insert, Action::Update})
    EXPECT_TRUE(d->actions.contains(act));
  EXPECT_FALSE(d->actions.contains(Action::Remove));

  const Context ab = ctx(R"({"roles": ["a", "b"]})");
  // b's grant has no readFields, which means every field. Joining it with a's lists therefore
  // gives no list at all rather than a longer one.
  EXPECT_FALSE(decide(p, {}, &ab, "M")->read_fields());  // b's grant reads every field
  const Context c = ctx(R"({"role": "c"})");
  auto dc = decide(p, {}, &c, "M");
  // c only updates, so its readFields x is not used and no read list results.
  EXPECT_FALSE(dc->read_fields());   // no grant carries "read"
  // c's update grant has no writeFields, so the decision carries no write list.
  EXPECT_FALSE(dc->write_fields());  // the write grant has no list
}

// Row conditions list the grants in policy order: whatever the order of
// the caller's roles, and a role given twice, each matching grant comes
// once, where the policy has it.
TEST(RbacDecide, GrantsInPolicyOrderEachOnce) {
  // For the roles b, a, b on M, the matching grants are 0 (a on "*"), 1 (b on M), 3 (a on M) and 4
  // (b on "*"). Grant 2 belongs to c and grant 5 is for N. Asking for the model "*" itself matches
  // only the wildcard grants 0 and 4.
  const RbacPolicy p = policy(R"({"grants": [
      {"role": "a", "model": "*", "actions": ["read"]},
      {"role": "b", "model": "M", "actions": ["read"]},
      {"role": "c", "model": "M", "actions": ["read"]},
      {"role": "a", "model": "M", "actions": ["update"]},
      {"role": "b", "model": "*", "actions": ["remove"]},
      {"role": "a", "model": "N", "actions": ["insert"]}]})");
  const Context caller = ctx(R"({"roles": ["b", "a", "b"]})");
  for (auto [model, expected] : {std::pair{"M", std::vector<std::size_t>{0, 1, 3, 4}},
                                 std::pair{"*", std::vector<std::size_t>{0, 4}}}) {
    auto d = decide(p, {}, &caller, model);
    ASSERT_TRUE(d);
    std::vector<std::size_t> positions;
    // The pointer difference against p.grants[0] gives positions only because the decision's
    // grants point into p's own vector.
    for (const Grant* g : d->grants)
      positions.push_back(static_cast<std::size_t>(g - &p.grants[0]));
    EXPECT_EQ(positions, expected) << model;
  }
}

// Under enforce, the managed role m can read and update Doc, is refused remove, and is refused
// everything on Other, where it has no grant. The unmanaged guest and a missing context pass.
TEST(RbacEnsure, ActionChecks) {
  Registry r = registry(R"({"mode": "enforce", "roles": {"m": 1}, "grants": [
      {"role": "m", "model": "Doc", "actions": ["read", "update"]}]})");
  const auto& doc = r.get("Doc");
  const auto& other = r.get("Other");
  const Context m = ctx(R"({"role": "m"})");
  const Context guest = ctx(R"({"role": "guest"})");
  EXPECT_EQ(error_of([&] { ensure_role_permits(r, doc, &m, Action::Read); }), "");
  EXPECT_EQ(error_of([&] { ensure_role_permits(r, doc, &m, Action::Update); }), "");
  EXPECT_EQ(error_of([&] { ensure_role_permits(r, doc, &m, Action::Remove); }),
            "ERR_PERMISSION:RBAC:角色对 [Doc] 无 [remove] 权限");
  EXPECT_EQ(error_of([&] { ensure_role_permits(r, other, &m, Action::Read); }),
            "ERR_PERMISSION:RBAC:角色对 [Other] 无 [read] 权限");
  // guest is not listed in roles, so enforce leaves it ungoverned even though it has no grant.
  EXPECT_EQ(error_of([&] { ensure_role_permits(r, other, &guest, Action::Insert); }), "");
  EXPECT_EQ(error_of([&] { ensure_role_permits(r, other, nullptr, Action::Read); }), "");

  Registry none = registry(nullptr);
  EXPECT_EQ(error_of([&] { ensure_role_permits(none, none.get("Doc"), &m, Action::Read); }), "");
}

// One condition per grant that carries the action: t gives {"team": "x"}, and o's ownerOnly gives
// createdBy equal to the caller's userId. Two or more are joined by "$or". b's ownerOnly together
// with its own condition gives an "$and" with createdBy first. A grant with neither, like "free",
// removes the restriction entirely ("none"). An owner-only grant with a missing or empty userId
// yields the impossible-row marker.
TEST(RbacRows, RowConditions) {
  Registry r = registry(R"({"grants": [
      {"role": "t", "model": "Doc", "actions": ["read", "update"], "condition": {"team": "x"}},
      {"role": "o", "model": "Doc", "actions": ["read"], "ownerOnly": true},
      {"role": "b", "model": "Doc", "actions": ["read", "remove"], "ownerOnly": true,
       "condition": {"k": 1}},
      {"role": "free", "model": "*", "actions": ["read"]}]})");
  const auto& doc = r.get("Doc");
  struct Case {
    const char* ctx;
    Action action;
    const char* condition;
  };
  const Case cases[] = {
      {R"({"roles": ["t", "o"], "userId": "u1"})", Action::Read,
       R"({"$or":[{"team":"x"},{"createdBy":"u1"}]})"},
      {R"({"roles": ["t", "o", "free"], "userId": "u1"})", Action::Read, "none"},
      {R"({"roles": ["t", "o"], "userId": "u1"})", Action::Update, R"({"team":"x"})"},
      {R"({"role": "o"})", Action::Read, R"({"__rbac_impossible__":true})"},
      {R"({"role": "o", "userId": ""})", Action::Read, R"({"__rbac_impossible__":true})"},
      {R"({"role": "b", "userId": "u2"})", Action::Remove,
       R"({"$and":[{"createdBy":"u2"},{"k":1}]})"},
      {R"({"role": "t"})", Action::Remove, "none"},  // no grant for the action
      {R"({"role": "nobody"})", Action::Read, "none"},
      {R"({"role": "o", "internal": 1})", Action::Read, "none"},
  };
  for (const Case& c : cases) {
    const Context context = ctx(c.ctx);
    EXPECT_EQ(dump(row_condition(r, doc, &context, c.action)), c.condition) << c.ctx;
  }
  EXPECT_EQ(dump(row_condition(r, doc, nullptr, Action::Read)), "none");
}

// A governed caller's condition is joined with t's {"b": 2} through "$and". A caller condition
// that is empty, absent or not an object ([1]) is replaced by the grant condition alone. The
// ungoverned z keeps its own condition, and an empty or absent one becomes "none".
TEST(RbacRows, MergeRowCondition) {
  Registry r = registry(R"({"grants": [
      {"role": "t", "model": "Doc", "actions": ["read"], "condition": {"b": 2}}]})");
  const auto& doc = r.get("Doc");
  const Context t = ctx(R"({"role": "t"})");
  const Context other = ctx(R"({"role": "z"})");
  struct Case {
    const Context* ctx;
    const char* condition;  // nullptr: absent
    const char* merged;
  };
  const Case cases[] = {
      {&t, R"({"a": 1})", R"({"$and":[{"a":1},{"b":2}]})"},
      {&t, "{}", R"({"b":2})"},
      {&t, nullptr, R"({"b":2})"},
      {&t, "[1]", R"({"b":2})"},
      {&other, R"({"a": 1})", R"({"a":1})"},
      {&other, "{}", "none"},
      {&other, nullptr, "none"},
  };
  for (const Case& c : cases) {
    std::optional<Json> condition;
    if (c.condition != nullptr) condition = parse(c.condition);
    EXPECT_EQ(dump(merge_row_condition(r, doc, c.ctx, Action::Read, condition)), c.merged)
        << (c.condition ? c.condition : "absent");
  }
}

// ensure_write_on_doc tests the stored document against the conditions of the caller's grants for
// the action, and passing any one grant is enough. "org.id" is matched through the nested object,
// where 7.0 equals 7. When the document holds the dotted key itself, that key decides, and org.id:
// 8 fails even though org.id inside org is 7. An empty condition admits any object but not an
// array. "free" puts no condition on remove, so o with free passes. The ungoverned "nobody" passes
// even with a null document.
TEST(RbacRows, WriteOnStoredDocument) {
  Registry r = registry(R"({"grants": [
      {"role": "t", "model": "Doc", "actions": ["update"], "condition": {"team": "x", "org.id": 7}},
      {"role": "o", "model": "Doc", "actions": ["update", "remove"], "ownerOnly": true},
      {"role": "e", "model": "Doc", "actions": ["update"], "condition": {}},
      {"role": "free", "model": "Doc", "actions": ["remove"]}]})");
  const auto& doc = r.get("Doc");
  // The expected refusal when the role has the action but the stored document lies outside every
  // one of its grants.
  const char* limited = "ERR_PERMISSION:RBAC:角色对 [Doc] 的 [update] 限于本人/条件内文档";
  struct Case {
    const char* ctx;
    WriteAction action;
    const char* doc;
    std::string error;
  };
  const Case cases[] = {
      {R"({"role": "t"})", WriteAction::Update, R"({"team": "x", "org": {"id": 7.0}})", ""},
      {R"({"role": "t"})", WriteAction::Update, R"({"team": "x", "org": {"id": 8}})", limited},
      {R"({"role": "t"})", WriteAction::Update, R"({"team": "x"})", limited},
      // a stored document may also hold the dotted key itself
      {R"({"role": "t"})", WriteAction::Update, R"({"team": "x", "org.id": 7})", ""},
      {R"({"role": "t"})", WriteAction::Update, R"({"team": "x", "org.id": 8, "org": {"id": 7}})",
       limited},
      {R"({"role": "t"})", WriteAction::Remove, "{}",
       "ERR_PERMISSION:RBAC:角色对 [Doc] 无 [remove] 权限"},
      {R"({"role": "o", "userId": "u1"})", WriteAction::Update, R"({"createdBy": "u1"})", ""},
      {R"({"role": "o", "userId": "u1"})", WriteAction::Update, R"({"createdBy": "u2"})", limited},
      // Without a user id an owner-only grant admits no document, not even
      // one carrying the marker of the impossible row condition.
      {R"({"role": "o"})", WriteAction::Update, R"({"__rbac_impossible__": true})", limited},
      {R"({"roles": ["o", "t"], "userId": "u1"})", WriteAction::Update,
       R"({"createdBy": "u2", "team": "x", "org": {"id": 7}})", ""},
      {R"({"role": "e"})", WriteAction::Update, "{}", ""},  // an empty condition admits any object
      {R"({"role": "e"})", WriteAction::Update, "[]", limited},
      {R"({"roles": ["o", "free"], "userId": "u1"})", WriteAction::Remove, R"({"createdBy": "x"})",
       ""},
      {R"({"role": "nobody"})", WriteAction::Remove, "null", ""},
  };
  for (const Case& c : cases) {
    const Context context = ctx(c.ctx);
    const Json stored = parse(c.doc);
    EXPECT_EQ(error_of([&] { ensure_write_on_doc(r, doc, &context, c.action, stored); }), c.error)
        << c.ctx << " " << c.doc;
  }

  // For update, t contributes "org.id" and "team", while the owner-only o and the
  // empty-conditioned e contribute nothing. The expected list is in ascending order. For remove
  // only o applies, and owner-only adds no field, so the result is empty.
  const Context both = ctx(R"({"roles": ["o", "t", "e"], "userId": "u1"})");
  EXPECT_EQ(probe_condition_fields(r, doc, &both, Action::Update),
            (std::vector<std::string>{"org.id", "team"}));
  EXPECT_TRUE(probe_condition_fields(r, doc, &both, Action::Remove).empty());
  EXPECT_TRUE(probe_condition_fields(r, doc, nullptr, Action::Update).empty());
}

TEST(RbacFields, Overlays) {
  Registry r = registry(R"({"grants": [
      {"role": "g", "model": "Doc", "actions": ["read", "insert"], "readFields": ["b", "c"],
       "writeFields": ["a", "secret"]},
      {"role": "all", "model": "Doc", "actions": ["read", "update"]}]})");
  const Context g = ctx(R"({"role": "g"})");
  const Context all = ctx(R"({"role": "all"})");
  const Context boss = ctx(R"({"roles": ["g", "boss"]})");

  // The given set is cut to g's readFields b and c, while "_id" is kept if it was given. With no
  // set given, the result is g's list plus "_id". The "all" grant has no list, so a given set
  // passes unchanged and an absent one stays absent, as it does with no context.
  EXPECT_EQ(overlay_readable_fields(r, "Doc", &g, names({"_id", "a", "b"})), names({"_id", "b"}));
  EXPECT_EQ(overlay_readable_fields(r, "Doc", &g, names({"a", "b"})), names({"b"}));
  EXPECT_EQ(overlay_readable_fields(r, "Doc", &g, std::nullopt), names({"_id", "b", "c"}));
  EXPECT_EQ(overlay_readable_fields(r, "Doc", &all, names({"a"})), names({"a"}));
  EXPECT_EQ(overlay_readable_fields(r, "Doc", &all, std::nullopt), std::nullopt);
  EXPECT_EQ(overlay_readable_fields(r, "Doc", nullptr, std::nullopt), std::nullopt);
  // The writable fields are g's writeFields (a and secret) intersected with the given a and b,
  // leaving only a.
  EXPECT_EQ(overlay_writable_fields(r, "Doc", &g, names({"a", "b"})), names({"a"}));

  const auto& doc = r.get("Doc");
  struct Case {
    const Context* ctx;
    const char* path;
    bool readable;
  };
  // "c.d" is readable because c is. For a single path, "_id" is not readable by g even though the
  // list function keeps it. "secret" stays unreadable for boss and for all, even though all's
  // grant has no list, so the field's own rule and the grant are checked together. Without a
  // context, secret is readable.
  const Case cases[] = {
      {&g, "b", true},           {&g, "c.d", true},
      {&g, "a", false},          {&g, "_id", false},
      {&g, "secret", false},     {&boss, "secret", false},
      {&all, "a", true},         {&all, "secret", false},
      {&g, "undeclared", false},  // undeclared fields are left to the grant's list
      {nullptr, "secret", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_field_readable_overlay(r, doc, c.ctx, c.path), c.readable) << c.path;
  }

  // Only declared fields count. "a.x" is kept because it lies under a, "zz" is dropped for
  // everyone, and "secret" is kept only when the caller also holds boss. The "all" grant keeps
  // every declared field except secret. A null context or a non-object value is returned
  // unchanged.
  const Json data = parse(R"({"_id": 1, "a": 1, "a.x": 2, "b": 3, "secret": 4, "zz": 5})");
  EXPECT_EQ(filter_writable_data_overlay(r, doc, &g, data).dump(), R"({"_id":1,"a":1,"a.x":2})");
  EXPECT_EQ(filter_writable_data_overlay(r, doc, &boss, data).dump(),
            R"({"_id":1,"a":1,"a.x":2,"secret":4})");
  EXPECT_EQ(filter_writable_data_overlay(r, doc, &all, data).dump(),
            R"({"_id":1,"a":1,"a.x":2,"b":3})");
  EXPECT_EQ(filter_writable_data_overlay(r, doc, nullptr, data), data);
  EXPECT_EQ(filter_writable_data_overlay(r, doc, &g, parse("[1]")), parse("[1]"));
}

// Only the three write actions parse. "read", the "write" alias, a differently cased name and an
// empty string are all refused.
TEST(RbacActions, FromText) {
  EXPECT_EQ(write_action_from_str("insert"), WriteAction::Insert);
  EXPECT_EQ(write_action_from_str("update"), WriteAction::Update);
  EXPECT_EQ(write_action_from_str("remove"), WriteAction::Remove);
  for (const char* bad : {"read", "write", "Insert", ""}) {
    EXPECT_EQ(error_of([&] { write_action_from_str(bad); }),
              format("RBAC action \"{}\" 非法（仅支持 read / insert / update / remove）", {bad}));
  }
}

// from_value examines keys in ascending order, so "aaa" is reported before "profile" and
// "metaPolicy" before "profile". Errors inside "rbac" reuse RbacPolicy's own messages. Unknown
// keys at any level carry the ERR_POLICY_VIEW_READONLY prefix.
TEST(PolicyOverrides, RefusesWithTheFirstFault) {
  struct Case {
    const char* overrides;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "策略覆盖必须是 JSON 对象"},
      {R"({"profile": 1})", "profile 必须是字符串"},
      {R"({"profile": "Standard"})", "未知 profile: Standard（仅 standard / text2query）"},
      {R"({"requireContext": 1})", "requireContext 必须是布尔"},
      {R"({"writeLinkPolicy": null})", "writeLinkPolicy 必须是字符串"},
      {R"({"writeLinkPolicy": "primary"})",
       "未知 writeLinkPolicy: primary（仅 reject / primaryOnly）"},
      {R"({"rbac": {"mode": "enforce"}})",
       "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"},
      {R"({"rbac": []})", "RBAC 策略必须是对象"},
      {R"({"roleRules": null})", "roleRules 必须是 JSON 对象"},
      {R"({"roleRules": {"exemptRoles": "a"}})", "roleRules.exemptRoles 必须是字符串数组"},
      {R"({"roleRules": {"exemptRoles": ["a", 1]}})", "roleRules.exemptRoles 的元素必须都是字符串"},
      {R"({"roleRules": {"denyWriteRoles": [null]}})",
       "roleRules.denyWriteRoles 的元素必须都是字符串"},
      {R"({"roleRules": {"unconfigured": true}})", "roleRules.unconfigured 必须是字符串"},
      {R"({"roleRules": {"unconfigured": "Closed"}})",
       "未知 unconfigured_policy: Closed（仅 open / closed）"},
      {R"({"roleRules": {"exempt": []}})", "ERR_POLICY_VIEW_READONLY: 未知 roleRules 键 `exempt`"},
      {R"({"metaPolicy": []})", "metaPolicy 必须是 JSON 对象"},
      {R"({"metaPolicy": {"closed": 1}})", "metaPolicy.closed 必须是布尔"},
      {R"({"metaPolicy": {"roles": [1]}})", "metaPolicy.roles 的元素必须都是字符串"},
      {R"({"metaPolicy": {"roles": {}}})", "metaPolicy.roles 必须是字符串数组"},
      {R"({"metaPolicy": {"open": true}})", "ERR_POLICY_VIEW_READONLY: 未知 metaPolicy 键 `open`"},
      {R"({"zone": 1})", "ERR_POLICY_VIEW_READONLY: 未知策略覆盖键 `zone`"},
      // Keys are examined in ascending order: the unknown "aaa" comes first.
      {R"({"profile": 1, "aaa": 1})", "ERR_POLICY_VIEW_READONLY: 未知策略覆盖键 `aaa`"},
      {R"({"metaPolicy": {"closed": 1}, "profile": 1})", "metaPolicy.closed 必须是布尔"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { PolicyOverrides::from_value(parse(c.overrides)); }), c.message)
        << c.overrides;
  }
}

// The base carries non-default settings so that each override can be seen taking effect or leaving
// them alone.
TEST(PolicyOverrides, BuildsAView) {
  Registry base = registry(R"({"grants": [{"role": "a", "model": "Doc", "actions": ["read"]}]})");
  base.require_context = true;
  base.profile = schema::Profile::Text2Query;
  base.writeLinkPolicy = schema::WriteLinkPolicy::PrimaryOnly;
  settings_for_change(base).role_rules = {{"root"}, {"guest"}, UnconfiguredPolicy::Closed};
  settings_for_change(base).meta = {true, {"ops"}};

  // Empty overrides give a non-base view that shares the catalog object, the models and the RBAC
  // policy pointer, and copies every other setting.
  Registry same = with_policy(base, PolicyOverrides::from_value(parse("{}")));
  EXPECT_FALSE(same.is_base());
  EXPECT_EQ(same.list(), base.list());
  EXPECT_EQ(&same.catalog(), &base.catalog());
  EXPECT_EQ(settings(same).rbac, settings(base).rbac);
  EXPECT_TRUE(same.require_context);
  EXPECT_EQ(same.profile, schema::Profile::Text2Query);
  EXPECT_EQ(same.writeLinkPolicy, schema::WriteLinkPolicy::PrimaryOnly);
  EXPECT_EQ(settings(same).role_rules.exempt_roles, std::vector<std::string>{"root"});
  EXPECT_TRUE(settings(same).meta.closed);

  // "rbac": null removes the policy from the view only, and the base keeps its own. roleRules and
  // metaPolicy are replaced as whole records.
  Registry changed = with_policy(base, PolicyOverrides::from_value(parse(R"({
      "rbac": null, "requireContext": false, "profile": "standard", "writeLinkPolicy": "reject",
      "roleRules": {"denyWriteRoles": ["guest2"]}, "metaPolicy": {"roles": ["x"]}})")));
  EXPECT_FALSE(settings(changed).rbac);
  EXPECT_TRUE(settings(base).rbac);
  EXPECT_FALSE(changed.require_context);
  EXPECT_EQ(changed.profile, schema::Profile::Standard);
  EXPECT_EQ(changed.writeLinkPolicy, schema::WriteLinkPolicy::Reject);
  // Whole records: keys left out take their defaults, not the base's values.
  EXPECT_TRUE(settings(changed).role_rules.exempt_roles.empty());
  EXPECT_EQ(settings(changed).role_rules.deny_write_roles, std::vector<std::string>{"guest2"});
  EXPECT_EQ(settings(changed).role_rules.unconfigured_policy, UnconfiguredPolicy::Open);
  EXPECT_FALSE(settings(changed).meta.closed);
  EXPECT_EQ(settings(changed).meta.roles, std::vector<std::string>{"x"});

  // Overrides apply on top of a view as well: the roleRules set in changed carry over. The new
  // policy governs b, who holds only insert, so b is refused read.
  Registry governed =
      with_policy(changed, PolicyOverrides::from_value(parse(R"({"rbac": {"grants": [
      {"role": "b", "model": "Doc", "actions": ["insert"]}]}})")));
  const Context b = ctx(R"({"role": "b"})");
  EXPECT_EQ(error_of([&] { ensure_role_permits(governed, governed.get("Doc"), &b, Action::Read); }),
            "ERR_PERMISSION:RBAC:角色对 [Doc] 无 [read] 权限");
  EXPECT_EQ(settings(governed).role_rules.deny_write_roles, std::vector<std::string>{"guest2"});

  // After the base is cleared, the governed view still lists and finds Doc, so views keep the
  // models reachable without the base.
  base.clear();
  EXPECT_TRUE(base.list().empty());
  EXPECT_EQ(governed.list(), same.list());
  EXPECT_TRUE(governed.has("Doc"));
}

}  // namespace
}  // namespace varnel::policy
