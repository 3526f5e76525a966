// The planning context every planner of one query shares: the registry,
// who is asking, the registry's profile, and the nesting depth of the
// relation being planned.
#pragma once

#include <cstddef>

#include "pipeline/profile.h"
#include "policy/context.h"
#include "schema/registry.h"

namespace varnel::pipeline {

struct PlanContext {
  const schema::Registry& registry;
  const policy::Context* ctx;  // nullptr: no context
  bool t2q;                    // the text2query profile, read once from the registry
  std::size_t depth = 0;       // relation nesting: 0 at the root

  PlanContext(const schema::Registry& registry, const policy::Context* ctx)
      : registry(registry), ctx(ctx), t2q(is_text2query(registry)) {}

  // The context of the relations one level deeper.
  PlanContext deeper() const {
    PlanContext child = *this;
    ++child.depth;
    return child;
  }
};

}  // namespace varnel::pipeline
