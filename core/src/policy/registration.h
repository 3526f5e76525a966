// The definition-layer gate: who may register or override definitions, and
// the registrations that ask it. The registry runs every other check of a
// batch itself and refuses the batch at its step when the gate is shut.
#pragma once

#include <vector>

#include "policy/context.h"
#include "policy/settings.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::policy {

// Whether the caller may register or override definitions under `meta`.
bool can_register(const MetaPolicy& meta, const Context* ctx);

// The gate under the registry's meta policy.
bool can_register(const schema::Registry& registry, const Context* ctx);

// Registers the batch all or nothing (schema::Registry::register_batch)
// with the gate's verdict on the caller.
void register_batch(schema::Registry& registry, const std::vector<schema::LoadItem>& items,
                    const Context* ctx);

// A batch of one at the default location.
void register_with_ctx(schema::Registry& registry, Json defn, const Context* ctx);

}  // namespace varnel::policy
