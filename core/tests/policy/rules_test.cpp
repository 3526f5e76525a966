/*
 * Exercises per-model access rules: how a Context is read from JSON, the order in which evaluate()
 * decides, and the model-level and member-level read/write checks, writable-data filtering and the
 * creator owner condition built on it. Each check takes RoleRules, a schema built from inline JSON
 * and a caller context that may be null. RoleRules carries the posture for unconfigured rules plus
 * the exempt and deny-write roles. In the model and member checks, a null context passes
 * everything, and the get_readable_* and get_writable_fields helpers then return no set at all,
 * meaning nothing is filtered.
 */
#include "policy/rules.h"

#include <gtest/gtest.h>

#include "policy/registration.h"
#include "support.h"

namespace varnel::policy {
namespace {

using schema::Schema;
using testing::parse;

// Builds a schema named M in collection m with a default location.
Schema model(const char* defn) {
  return schema::build_schema(parse(defn), "M", "m", {});
}

// Dereferences without a check, so callers only pass JSON objects, the one shape
// context_from_value accepts.
Context ctx(const char* value) {
  return *context_from_value(parse(value));
}

// Copies the effective roles into a vector so they can be compared with EXPECT_EQ.
std::vector<std::string> roles_of(const Context& c) {
  auto r = c.effective();
  return {r.begin(), r.end()};
}

// Default rules with the posture switched to closed, so unset or empty rules deny ordinary
// callers.
RoleRules closed() {
  RoleRules r;
  r.unconfigured_policy = UnconfiguredPolicy::Closed;
  return r;
}

TEST(Context, ReadFromValue) {
  // Any value that is not an object yields no context, including an array that holds an object.
  for (const char* none : {"null", "\"u1\"", "3", "[{}]", "true"}) {
    EXPECT_FALSE(context_from_value(parse(none))) << none;
  }
  Context empty = ctx("{}");
  // With neither roles nor role, the effective roles are one empty-string role rather than an
  // empty list.
  EXPECT_EQ(roles_of(empty), std::vector<std::string>{""});
  EXPECT_FALSE(empty.internal);
  EXPECT_FALSE(empty.userId);

  // An empty roles array falls back to role. A non-empty one wins and drops its non-string
  // entries, so role b is ignored in the next case.
  EXPECT_EQ(roles_of(ctx(R"({"roles": [], "role": "editor"})")),
            std::vector<std::string>{"editor"});
  EXPECT_EQ(roles_of(ctx(R"({"roles": ["a", 3, null], "role": "b"})")),
            std::vector<std::string>{"a"});
  // A roles value that is not an array and a role that is not a string both leave the single empty
  // role. userId counts only as a string, and unknown keys are ignored.
  EXPECT_EQ(roles_of(ctx(R"({"roles": "a", "role": 5})")), std::vector<std::string>{""});
  EXPECT_FALSE(ctx(R"({"userId": 7})").userId);
  EXPECT_EQ(ctx(R"({"userId": "u1", "extra": 1})").userId, "u1");

  struct Case {
    const char* value;
    bool internal;
  };
  // internal follows truthiness: any non-empty string (even "no") and an empty array count as
  // true, while 0, "" and null do not.
  for (const Case& c : {Case{R"({"internal": true})", true}, Case{R"({"internal": "no"})", true},
                        Case{R"({"internal": []})", true}, Case{R"({"internal": 0})", false},
                        Case{R"({"internal": ""})", false}, Case{R"({"internal": null})", false}}) {
    EXPECT_EQ(ctx(c.value).internal, c.internal) << c.value;
  }
}

TEST(Evaluate, DecisionOrder) {
  RoleRules open;
  RoleRules shut = closed();
  shut.exempt_roles = {"root"};
  const schema::Rule unset;
  const schema::Rule empty = std::vector<std::string>{};
  const schema::Rule staff = std::vector<std::string>{"staff", "creator"};
  Context guest = ctx(R"({"role": "guest", "userId": "u1"})");
  Context member = ctx(R"({"roles": ["staff"]})");
  Context root = ctx(R"({"role": "root"})");
  Context internal = ctx(R"({"internal": 1})");
  Context literal = ctx(R"({"role": "creator"})");
  Json mine = parse(R"({"createdBy": "u1"})");
  Json theirs = parse(R"({"createdBy": "u2"})");

  // Order shown by these cases: a null context, an internal caller or an exempt role passes even a
  // closed empty rule. Next, an unset or empty rule follows the posture. Then a listed role
  // passes, and the literal role creator matches too. With the fourth argument false, a rule
  // naming creator admits anyone. With it true, the caller's userId must equal the createdBy of
  // the document passed last.
  EXPECT_TRUE(evaluate(shut, nullptr, empty, true, nullptr));
  EXPECT_TRUE(evaluate(shut, &internal, empty, true, nullptr));
  EXPECT_TRUE(evaluate(shut, &root, empty, true, nullptr));
  EXPECT_TRUE(evaluate(open, &guest, unset, false, nullptr));
  EXPECT_TRUE(evaluate(open, &guest, empty, false, nullptr));
  EXPECT_FALSE(evaluate(shut, &guest, unset, false, nullptr));
  EXPECT_FALSE(evaluate(shut, &guest, empty, false, nullptr));
  EXPECT_TRUE(evaluate(shut, &member, staff, true, nullptr));
  EXPECT_TRUE(evaluate(shut, &literal, staff, true, nullptr));  // the role named "creator"
  EXPECT_TRUE(evaluate(shut, &guest, staff, false, nullptr));
  EXPECT_TRUE(evaluate(shut, &guest, staff, true, &mine));
  EXPECT_FALSE(evaluate(shut, &guest, staff, true, &theirs));
  EXPECT_FALSE(evaluate(shut, &guest, staff, true, nullptr));
  Json not_object = parse(R"(["u1"])");
  // A document that is not an object never proves ownership, and neither do an empty userId and an
  // empty createdBy, even though the two strings are equal.
  EXPECT_FALSE(evaluate(shut, &guest, staff, true, &not_object));
  Context anonymous = ctx(R"({"role": "guest", "userId": ""})");
  Json unowned = parse(R"({"createdBy": ""})");
  EXPECT_FALSE(evaluate(shut, &anonymous, staff, true, &unowned));
  // A non-empty rule is enforced under the open posture too; open only fills in for unset or empty
  // rules.
  EXPECT_FALSE(evaluate(open, &guest, std::vector<std::string>{"staff"}, false, nullptr));
}

TEST(ModelRules, ReadFollowsThePostureWhenUnsetOrEmpty) {
  RoleRules shut = closed();
  shut.exempt_roles = {"root"};
  Context guest = ctx("{}");
  Context root = ctx(R"({"role": "root"})");
  // A missing read key, an empty list and a non-list value all count as unconfigured, so each
  // follows the posture.
  for (const char* defn : {"{}", R"({"read": []})", R"({"read": "x"})"}) {
    Schema s = model(defn);
    EXPECT_TRUE(can_read_schema(RoleRules{}, s, &guest)) << defn;
    EXPECT_FALSE(can_read_schema(shut, s, &guest)) << defn;
    EXPECT_TRUE(can_read_schema(shut, s, &root)) << defn;
    EXPECT_TRUE(can_read_schema(shut, s, nullptr)) << defn;
  }
  // A read rule naming creator admits any caller at model level; narrowing to owned documents is
  // done by the owner condition tested below.
  EXPECT_TRUE(can_read_schema(shut, model(R"({"read": ["creator"]})"), &guest));
}

TEST(ModelRules, Write) {
  RoleRules rules;
  rules.exempt_roles = {"root"};
  rules.deny_write_roles = {"auditor"};
  // An explicit empty write list denies ordinary callers even under the open posture, unlike an
  // empty read list.
  Schema locked = model(R"({"write": []})");
  Context guest = ctx(R"({"role": "guest"})");
  Context internal = ctx(R"({"internal": true})");
  Context root = ctx(R"({"role": "root"})");
  EXPECT_FALSE(can_write_schema(rules, locked, &guest));  // even under the open posture
  EXPECT_TRUE(can_write_schema(rules, locked, &internal));
  EXPECT_TRUE(can_write_schema(rules, locked, &root));
  EXPECT_TRUE(can_write_schema(rules, locked, nullptr));

  // Deny-write roles win over internal and exempt callers.
  Context internal_auditor = ctx(R"({"internal": true, "role": "auditor"})");
  Context exempt_auditor = ctx(R"({"roles": ["root", "auditor"]})");
  Schema free = model("{}");
  EXPECT_FALSE(can_write_schema(rules, free, &internal_auditor));
  EXPECT_FALSE(can_write_schema(rules, free, &exempt_auditor));
  // The deny-write role affects writing only; reading the same model still passes.
  EXPECT_TRUE(can_read_schema(rules, free, &internal_auditor));

  Schema staff = model(R"({"write": ["staff"]})");
  // guest lacks staff, while root passes as an exempt role.
  EXPECT_FALSE(can_write_schema(rules, staff, &guest));
  EXPECT_TRUE(can_write_schema(rules, staff, &root));
}

TEST(MemberSets, ReadableByRuleAndPosture) {
  Schema s = model(R"({"timestamps": false,
    "fields": {"name": "string", "salary": {"type": "number", "read": ["hr"]},
               "note": {"type": "string", "read": []}},
    "relations": {"boss": {"read": ["hr"]}, "team": {}},
    "computes": {"age": {"read": ["hr"]}, "tag": {}}})");
  RoleRules open;
  Context guest = ctx(R"({"role": "guest"})");
  Context hr = ctx(R"({"role": "hr"})");
  Context internal = ctx(R"({"internal": true})");
  using N = Names;

  // A null context gets no set rather than a full one, so callers must tell "no filtering" apart
  // from an empty set.
  EXPECT_FALSE(get_readable_fields(open, s, nullptr));
  EXPECT_FALSE(get_readable_relations(open, s, nullptr));
  EXPECT_FALSE(get_readable_computes(open, s, nullptr));
  // Names come back in ascending order. Under closed, a field with no read rule stays visible
  // while one with an empty read list is hidden, so for members unset and empty differ. salary
  // needs hr or internal.
  EXPECT_EQ(get_readable_fields(open, s, &guest), (N{"name", "note"}));
  EXPECT_EQ(get_readable_fields(closed(), s, &guest), (N{"name"}));
  EXPECT_EQ(get_readable_fields(open, s, &hr), (N{"name", "note", "salary"}));
  EXPECT_EQ(get_readable_fields(closed(), s, &internal), (N{"name", "note", "salary"}));
  // Relations and computes follow the same rules: boss needs hr, and team has no rule.
  EXPECT_EQ(get_readable_relations(open, s, &guest), (N{"team"}));
  EXPECT_EQ(get_readable_computes(open, s, &hr), (N{"age", "tag"}));

  // A dotted path is judged by its first segment, and a head that is not a declared field is
  // readable.
  EXPECT_TRUE(is_field_readable(open, s, &guest, "name.first"));
  EXPECT_FALSE(is_field_readable(open, s, &guest, "salary.base"));
  EXPECT_TRUE(is_field_readable(open, s, &guest, "undeclared.x"));
  EXPECT_TRUE(is_field_readable(open, s, nullptr, "salary"));
  EXPECT_FALSE(is_relation_readable(open, s, &guest, "boss"));
  EXPECT_TRUE(is_relation_readable(open, s, &hr, "boss"));
}

TEST(MemberSets, WritableFollowsTheModelFlag) {
  Schema s = model(R"({"timestamps": false, "write": ["editor"],
    "fields": {"title": "string", "status": {"type": "string", "write": ["reviewer"]},
               "memo": {"type": "string", "write": []}}})");
  RoleRules rules;
  rules.deny_write_roles = {"auditor"};
  using N = Names;
  Context editor = ctx(R"({"role": "editor"})");
  Context reviewer = ctx(R"({"role": "reviewer"})");
  Context auditor = ctx(R"({"roles": ["reviewer", "auditor"]})");
  EXPECT_FALSE(get_writable_fields(rules, s, nullptr));
  // editor passes the model write rule, so each field without a failing rule of its own is
  // writable: title (no rule) and memo (empty list). status needs reviewer.
  EXPECT_EQ(get_writable_fields(rules, s, &editor), (N{"memo", "title"}));
  // The model refuses a reviewer: only fields with their own passing rule.
  EXPECT_EQ(get_writable_fields(rules, s, &reviewer), (N{"memo", "status"}));
  // Under closed, memo's empty list now denies, leaving only status.
  EXPECT_EQ(get_writable_fields(closed(), s, &reviewer), (N{"status"}));
  // The result for a caller that also holds the deny-write role matches the plain reviewer's set.
  EXPECT_EQ(get_writable_fields(rules, s, &auditor), (N{"memo", "status"}));
}

TEST(FilterWritableData, KeepsIdAndWritableHeads) {
  Schema s = model(R"({"timestamps": false, "write": ["editor"],
    "fields": {"profile": "object", "secret": {"type": "string", "write": ["admin"]}}})");
  RoleRules rules;
  Context editor = ctx(R"({"role": "editor"})");
  Context guest = ctx(R"({"role": "guest"})");
  Json data = parse(R"({"_id": 1, "profile.name": "a", "profile": {}, "secret": "s", "other": 2,
                        "_id.x": 3})");
  // _id is kept only as an exact key, and _id.x goes. Other keys stay when the part before the
  // first dot is a writable field, so profile.name stays while secret and the undeclared other are
  // dropped.
  EXPECT_EQ(filter_writable_data(rules, s, &editor, data),
            parse(R"({"_id": 1, "profile.name": "a", "profile": {}})"));
  // guest fails the model write rule and neither field has a rule it passes, so only _id survives.
  EXPECT_EQ(filter_writable_data(rules, s, &guest, data), parse(R"({"_id": 1})"));
  // A null context, like data that is not an object, gets the data back unchanged.
  EXPECT_EQ(filter_writable_data(rules, s, nullptr, data), data);
  for (const char* other : {"[1, 2]", "\"text\"", "null"}) {
    EXPECT_EQ(filter_writable_data(rules, s, &guest, parse(other)), parse(other)) << other;
  }
}

TEST(OwnerCondition, CreatorGovernedReads) {
  RoleRules rules;
  rules.exempt_roles = {"root"};
  Schema mine = model(R"({"read": ["creator"]})");
  Schema shared = model(R"({"read": ["creator", "manager"]})");
  Context u1 = ctx(R"({"userId": "u1", "role": "guest"})");
  Context manager = ctx(R"({"userId": "u1", "roles": ["x", "manager"]})");
  Context anonymous = ctx(R"({"role": "guest"})");
  Context internal = ctx(R"({"userId": "u1", "internal": true})");
  Context root = ctx(R"({"userId": "u1", "role": "root"})");

  // Model-level read passes for an anonymous caller; the owner condition then narrows which
  // documents match.
  EXPECT_TRUE(can_read_schema(rules, mine, &anonymous));
  // Injection applies when the caller is let in only through creator. A listed role (manager),
  // internal, an exempt role, a null context or a model without creator skip it.
  EXPECT_TRUE(should_inject_owner_condition(rules, mine, &u1));
  EXPECT_TRUE(should_inject_owner_condition(rules, shared, &u1));
  EXPECT_FALSE(should_inject_owner_condition(rules, shared, &manager));
  EXPECT_FALSE(should_inject_owner_condition(rules, mine, &internal));
  EXPECT_FALSE(should_inject_owner_condition(rules, mine, &root));
  EXPECT_FALSE(should_inject_owner_condition(rules, mine, nullptr));
  EXPECT_FALSE(should_inject_owner_condition(rules, model("{}"), &u1));

  auto merge = [&](const Context* c, std::optional<Json> cond) {
    return merge_owner_condition(rules, mine, c, std::move(cond));
  };
  // The caller's condition and the ownership clause are joined under $and, even for an empty
  // object, while falsy or missing conditions are replaced by the bare ownership clause.
  EXPECT_EQ(merge(&u1, parse(R"({"status": "open"})")),
            parse(R"({"$and": [{"status": "open"}, {"createdBy": "u1"}]})"));
  EXPECT_EQ(merge(&u1, parse("{}")), parse(R"({"$and": [{}, {"createdBy": "u1"}]})"));
  for (const char* falsy : {"null", "false", "0", "\"\""}) {
    EXPECT_EQ(merge(&u1, parse(falsy)), parse(R"({"createdBy": "u1"})")) << falsy;
  }
  EXPECT_EQ(merge(&u1, std::nullopt), parse(R"({"createdBy": "u1"})"));
  // When no injection applies, the given condition comes back as it was, whether nullopt or a
  // non-object value.
  EXPECT_EQ(merge_owner_condition(rules, shared, &manager, std::nullopt), std::nullopt);
  EXPECT_EQ(merge(nullptr, parse("[1]")), parse("[1]"));
}

// A caller without a usable user id owns no document: its reads of a
// creator-governed model match nothing, not everything.
TEST(OwnerCondition, NoUserIdOwnsNothing) {
  RoleRules rules;
  Schema mine = model(R"({"read": ["creator"]})");
  Schema shared = model(R"({"read": ["creator", "manager"]})");
  // Replaces the createdBy clause when the caller has no usable userId, so reads match nothing
  // rather than everything.
  const Json none = parse(R"({"__rbac_impossible__": true})");
  // A missing, empty or non-string userId, or one under a key spelled in another case, all count
  // as no user id.
  for (const char* c : {"{}", R"({"roles": ["x"]})", R"({"userId": ""})", R"({"userId": 7})",
                        R"({"userid": "a"})"}) {
    SCOPED_TRACE(c);
    Context caller = ctx(c);
    EXPECT_TRUE(should_inject_owner_condition(rules, mine, &caller));
    EXPECT_EQ(merge_owner_condition(rules, mine, &caller, std::nullopt), none);
    EXPECT_EQ(merge_owner_condition(rules, mine, &caller, parse(R"({"a": 1})")),
              parse(R"({"$and": [{"a": 1}, {"__rbac_impossible__": true}]})"));
  }
  Context manager = ctx(R"({"role": "manager"})");
  // A listed role still bypasses the owner condition without a user id.
  EXPECT_FALSE(should_inject_owner_condition(rules, shared, &manager));
}

TEST(Gates, DefinitionLayerAndRequireContext) {
  MetaPolicy open;
  MetaPolicy shut{true, {"schema-admin"}};
  Context admin = ctx(R"({"roles": ["x", "schema-admin"]})");
  Context guest = ctx("{}");
  Context internal = ctx(R"({"internal": true})");
  // An open meta policy admits everyone, even with no context. A closed one admits only internal
  // callers or holders of a listed role, and refuses a null context.
  EXPECT_TRUE(can_register(open, nullptr));
  EXPECT_TRUE(can_register(open, &guest));
  EXPECT_FALSE(can_register(shut, nullptr));
  EXPECT_FALSE(can_register(shut, &guest));
  EXPECT_TRUE(can_register(shut, &internal));
  EXPECT_TRUE(can_register(shut, &admin));

  // The gate throws its fixed message only when a context is required and none is given; error_of
  // yields an empty string when nothing throws.
  EXPECT_EQ(testing::error_of([] { require_context_gate(true, nullptr); }),
            std::string(kNoContextMessage));
  EXPECT_EQ(testing::error_of([&] { require_context_gate(true, &guest); }), "");
  EXPECT_EQ(testing::error_of([] { require_context_gate(false, nullptr); }), "");
}

}  // namespace
}  // namespace varnel::policy
