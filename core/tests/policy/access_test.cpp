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

}  // namespace
}  // namespace varnel::policy
