#include "policy/access.h"

#include <gtest/gtest.h>

#include "support.h"

namespace varnel::policy {
namespace {

using schema::Registry;
using testing::error_of;
using testing::parse;

// Post (readable by "staff" only) reaches Author (readable by "staff", "m"
// and "n") through "author" (readable by "staff" only) and through "byline"
// (unrestricted). The role policy manages "m" and "n": "m" may read and
// update Post and read nothing else, "n" may read Author and nothing else.
Registry registry() {
  Registry r;
  r.register_one(parse(R"({"name": "Author", "timestamps": false,
      "read": ["staff", "m", "n"], "fields": {"name": "string"}})"),
                 schema::Gate::Passed);
  r.register_one(parse(R"({"name": "Post", "timestamps": false, "read": ["staff"],
      "write": ["staff"], "fields": {"title": "string", "authorId": "string"},
      "relations": {
        "author": {"model": "Author", "localField": "authorId", "foreignField": "_id",
                   "read": ["staff"]},
        "byline": {"model": "Author", "localField": "authorId", "foreignField": "_id"}}})"),
                 schema::Gate::Passed);
  settings_for_change(r).rbac = std::make_shared<const RbacPolicy>(
      RbacPolicy::from_json(parse(R"({"mode": "enforce", "roles": {"m": 1, "n": 1}, "grants": [
      {"role": "m", "model": "Post", "actions": ["read", "update"]},
      {"role": "n", "model": "Author", "actions": ["read"]}]})")));
  return r;
}

constexpr std::string_view kRoleReadAuthor = "ERR_PERMISSION:RBAC:角色对 [Author] 无 [read] 权限";

// Each decision answers yes exactly when its check passes, and the check
// refuses with the static refusal before the role policy's.
TEST(Access, AnswersAgreeWithTheChecks) {
  const Registry r = registry();
  const auto& post = r.get("Post");
  const auto& author = r.get("Author");
  struct Case {
    const char* context;  // nullptr: no context
    std::string_view error;
  };
  auto run = [&](const char* what, auto may, auto ensure, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      std::optional<Context> context;
      if (c.context != nullptr) context = context_from_value(parse(c.context));
      const Context* p = context ? &*context : nullptr;
      EXPECT_EQ(may(p), c.error.empty()) << what << " " << (c.context ? c.context : "none");
      EXPECT_EQ(error_of([&] { ensure(p); }), c.error)
          << what << " " << (c.context ? c.context : "none");
    }
  };

  run(
      "read Post", [&](const Context* c) { return may_read(r, post, c); },
      [&](const Context* c) { ensure_read(r, post, c); },
      {{nullptr, ""},
       {R"({"role": "staff"})", ""},
       {R"({"role": "guest"})", kNoAccess},
       // Static refusal first, though the role policy refuses as well.
       {R"({"role": "n"})", kNoAccess},
       {R"({"roles": ["n", "staff"]})", "ERR_PERMISSION:RBAC:角色对 [Post] 无 [read] 权限"},
       {R"({"roles": ["m", "staff"]})", ""}});
  run(
      "update Post", [&](const Context* c) { return may_write(r, post, c, WriteAction::Update); },
      [&](const Context* c) { ensure_write(r, post, c, WriteAction::Update); },
      {{R"({"roles": ["m", "staff"]})", ""},
       {R"({"role": "guest"})", kNoAccess},
       {R"({"roles": ["n", "staff"]})", "ERR_PERMISSION:RBAC:角色对 [Post] 无 [update] 权限"}});
  run(
      "read Author through author",
      [&](const Context* c) { return may_read_relation(r, post, "author", author, c); },
      [&](const Context* c) { ensure_read_relation(r, post, "author", author, c); },
      {{nullptr, ""},
       {R"({"role": "staff"})", ""},
       {R"({"role": "guest"})", kNoAccess},
       {R"({"role": "m"})", kNoAccess},
       {R"({"roles": ["m", "staff"]})", kRoleReadAuthor},
       {R"({"roles": ["n", "staff"]})", ""}});
  run(
      "read Author through byline",
      [&](const Context* c) { return may_read_relation(r, post, "byline", author, c); },
      [&](const Context* c) { ensure_read_relation(r, post, "byline", author, c); },
      {{R"({"role": "guest"})", kNoAccess}, {R"({"role": "n"})", ""}});
  run(
      "test Author through byline",
      [&](const Context* c) { return may_test_relation(r, post, "byline", author, c); },
      [&](const Context* c) { ensure_test_relation(r, post, "byline", author, c); },
      // The target's read rule refuses the guest, but is not consulted.
      {{R"({"role": "guest"})", ""}, {R"({"role": "m"})", kRoleReadAuthor}});
}

// Aggregating reads a member on every document: a rule that admits the
// caller as "creator" only passes when those documents are the caller's own.
TEST(Access, AggregatesReadEveryDocument) {
  Registry r;
  r.register_one(parse(R"({"name": "Note", "timestamps": false,
      "fields": {"diary": {"type": "string", "read": ["creator", "hr"]},
                 "pay": {"type": "int", "read": ["hr"]}, "title": "string"},
      "relations": {"tags": {"model": "Note", "foreignField": "title", "read": ["creator"]},
                    "all": {"model": "Note", "foreignField": "title"}}})"),
                 schema::Gate::Passed);
  r.register_one(parse(R"({"name": "Mine", "timestamps": false, "read": ["creator", "hr"],
      "fields": {"text": {"type": "string", "read": ["creator"]}},
      "relations": {"tags": {"model": "Note", "foreignField": "title", "read": ["creator"]}}})"),
                 schema::Gate::Passed);
  settings_for_change(r).role_rules.exempt_roles = {"root"};
  const auto& note = r.get("Note");
  const auto& mine = r.get("Mine");
  struct Case {
    const char* context;  // nullptr: no context
    bool diary, pay, title, tags, all, text, mine_tags;
  };
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, true, true, true, true, true, true, true},
           {R"({"internal": true})", true, true, true, true, true, true, true},
           {R"({"userId": "u", "role": "root"})", true, true, true, true, true, true, true},
           // By role on Note; on Mine hr reads every row, so not "text".
           {R"({"userId": "u", "role": "hr"})", true, true, true, false, true, false, false},
           // Mine's rows are the caller's own (none without a user id).
           {R"({"userId": "u"})", false, false, true, false, true, true, true},
           {"{}", false, false, true, false, true, true, true}}) {
    SCOPED_TRACE(c.context ? c.context : "none");
    std::optional<Context> context;
    if (c.context != nullptr) context = context_from_value(parse(c.context));
    const Context* p = context ? &*context : nullptr;
    EXPECT_EQ(may_aggregate_field(r, note, p, "diary"), c.diary);
    EXPECT_EQ(may_aggregate_field(r, note, p, "pay"), c.pay);
    EXPECT_EQ(may_aggregate_field(r, note, p, "title"), c.title);
    EXPECT_EQ(may_aggregate_relation(r, note, p, "tags"), c.tags);
    EXPECT_EQ(may_aggregate_relation(r, note, p, "all"), c.all);
    EXPECT_EQ(may_aggregate_field(r, mine, p, "text"), c.text);
    EXPECT_EQ(may_aggregate_relation(r, mine, p, "tags"), c.mine_tags);
    EXPECT_EQ(error_of([&] { ensure_aggregate_field(r, note, p, "diary"); }),
              c.diary ? "" : kNoAccess);
    EXPECT_EQ(error_of([&] { ensure_aggregate_relation(r, note, p, "tags"); }),
              c.tags ? "" : kNoAccess);
  }
}

// A caller-supplied pipeline bypasses the read rules: trusted callers only.
TEST(Access, PassThroughIsForTrustedCallers) {
  Registry r;
  settings_for_change(r).role_rules.exempt_roles = {"root"};
  for (const char* trusted : {R"({"internal": true})", R"({"roles": ["x", "root"]})"}) {
    Context c = *context_from_value(parse(trusted));
    EXPECT_EQ(error_of([&] { ensure_pass_through(r, &c); }), "") << trusted;
  }
  EXPECT_EQ(error_of([&] { ensure_pass_through(r, nullptr); }), "");
  for (const char* other : {"{}", R"({"userId": "u1", "role": "admin"})"}) {
    Context c = *context_from_value(parse(other));
    EXPECT_TRUE(error_of([&] {
                  ensure_pass_through(r, &c);
                }).starts_with("ERR_PERMISSION:$pipeline 直通仅限受信调用"))
        << other;
  }
}

}  // namespace
}  // namespace varnel::policy
