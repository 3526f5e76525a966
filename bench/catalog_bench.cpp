// The registry and the role policy at scale: one registration into a
// catalog of n models, and one query plan for a caller holding n roles
// under a policy of n grants. Neither should cost in proportion to n.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "command/query.h"
#include "policy/rbac.h"
#include "policy/settings.h"
#include "schema/registry.h"

namespace {

using namespace varnel;

Json model(const std::string& name) {
  return {{"name", name}, {"collection", name}, {"fields", {{"name", "string"}}}};
}

// Registering the same model again each time, into n others.
void BM_RegisterOneIntoCatalog(benchmark::State& state) {
  schema::Registry r;
  std::vector<schema::LoadItem> items;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    items.push_back({model("M" + std::to_string(i)), schema::Location{}});
  }
  r.register_batch(items, schema::Gate::Passed);
  const Json extra = model("Extra");
  for (auto _ : state) r.register_one(extra, schema::Gate::Passed);
}
BENCHMARK(BM_RegisterOneIntoCatalog)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond);

// n grants, one a role, the caller holding every role.
void BM_PlanQueryManyRoles(benchmark::State& state) {
  schema::Registry r;
  r.register_one(model("User"), schema::Gate::Passed);
  Json grants = Json::array();
  Json roles = Json::array();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::string role = "r" + std::to_string(i);
    grants.push_back({{"role", role}, {"model", i % 2 ? "User" : "Other"}, {"actions", {"read"}}});
    roles.push_back(role);
  }
  policy::settings_for_change(r).rbac = std::make_shared<const policy::RbacPolicy>(
      policy::RbacPolicy::from_json({{"grants", grants}}));
  const policy::Context ctx = *policy::context_from_value({{"userId", "u"}, {"roles", roles}});
  for (auto _ : state) {
    Json plan = command::plan_query("User { name }", Json::object(), {r, &ctx}).to_value();
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanQueryManyRoles)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace
