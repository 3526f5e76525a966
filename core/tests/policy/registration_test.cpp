/*
 * Checks the registry's policy settings and the permission gate on registering schema definitions.
 * While a registry holds no policy object, settings() answers with defaults. settings_for_change()
 * hands back settings that are safe to write, copying them first when a view still shares them.
 * register_batch and register_with_ctx look at the base-or-view status and the meta policy before
 * anything is added, so a refused batch leaves the registry untouched.
 */
#include "policy/registration.h"

#include <gtest/gtest.h>

#include "support.h"

namespace varnel::policy {
namespace {

using schema::LoadItem;
using schema::Registry;
using testing::error_of;
using testing::parse;

// Pairs a parsed definition with a default Location so it can go into a registration batch.
LoadItem item(const char* defn) {
  return {parse(defn), schema::Location{}};
}

TEST(Settings, DefaultsUntilChangedAndCopiedWhileShared) {
  Registry base;
  // A fresh registry has no policy object, yet the next checks show settings() still answering:
  // open posture, meta gate not closed, no rbac.
  EXPECT_FALSE(base.policy);
  EXPECT_EQ(settings(base).role_rules.unconfigured_policy, UnconfiguredPolicy::Open);
  EXPECT_FALSE(settings(base).meta.closed);
  EXPECT_FALSE(settings(base).rbac);

  settings_for_change(base).role_rules.exempt_roles = {"root"};
  // The view is made after exempt_roles was set, so it shares that settings object until one side
  // asks to change it.
  Registry view = base.make_view();
  EXPECT_EQ(&settings(view), &settings(base));  // shared, not copied
  // The change on base must copy first: the view keeps closed == false but still sees the
  // exempt_roles set before the split.
  settings_for_change(base).meta.closed = true;
  EXPECT_TRUE(settings(base).meta.closed);
  EXPECT_FALSE(settings(view).meta.closed);
  EXPECT_EQ(settings(view).role_rules.exempt_roles, std::vector<std::string>{"root"});

  EXPECT_EQ(unconfigured_policy_from_str_or_err("closed"), UnconfiguredPolicy::Closed);
  // Only open and closed parse; any other string throws with the offending text in the message.
  EXPECT_EQ(error_of([] { unconfigured_policy_from_str_or_err("deny"); }),
            "未知 unconfigured_policy: deny（仅 open / closed）");
}

TEST(Registration, ClosedMetaPolicyGatesEveryBatch) {
  Registry r;
  settings_for_change(r).meta = MetaPolicy{true, {"schema-admin"}};
  std::vector<LoadItem> batch = {item(R"({"name": "First"})"), item(R"({"name": "Second"})")};
  // With the meta gate closed, a null context and a guest without schema-admin are both refused,
  // and the message names the batch's first definition.
  EXPECT_EQ(error_of([&] { register_batch(r, batch, nullptr); }),
            "ERR_PERMISSION: 无权注册或覆盖定义 First");
  auto guest = context_from_value(parse(R"({"role": "guest"})"));
  EXPECT_EQ(error_of([&] { register_batch(r, batch, &*guest); }),
            "ERR_PERMISSION: 无权注册或覆盖定义 First");
  EXPECT_FALSE(can_register(r, &*guest));
  // A malformed batch is reported as such before the gate.
  EXPECT_EQ(error_of([&] { register_batch(r, {item("5")}, nullptr); }), "schema 定义必须是对象");
  // None of the refused batches left anything behind.
  EXPECT_TRUE(r.list().empty());

  auto internal = context_from_value(parse(R"({"internal": true})"));
  register_batch(r, batch, &*internal);
  auto admin = context_from_value(parse(R"({"roles": ["schema-admin"]})"));
  register_with_ctx(r, parse(R"({"name": "Third"})"), &*admin);
  // Three definitions were accepted, yet the list holds six entries, so each registration adds
  // more than the one named schema.
  EXPECT_EQ(r.list().size(), 6u);
  register_batch(r, {}, nullptr);  // an empty batch names nobody
}

TEST(Registration, ViewsAreRefusedBeforeTheGate) {
  Registry base;
  Registry view = base.make_view();
  settings_for_change(view).meta.closed = true;
  // A view is refused with its own read-only error even though the meta gate would also refuse it,
  // showing the view check runs first.
  EXPECT_EQ(error_of([&] { register_with_ctx(view, parse(R"({"name": "A"})"), nullptr); }),
            "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base "
            "Registry）");
}

}  // namespace
}  // namespace varnel::policy
