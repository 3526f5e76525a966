/*
 * Decides whether a caller may register or override definitions and hands that verdict to the
 * registry's batch and single registrations, which refuse at their own step when it is Refused.
 */
#include "policy/registration.h"

#include <utility>

namespace varnel::policy {

namespace {

schema::Gate verdict(const schema::Registry& registry, const Context* ctx) {
  return can_register(registry, ctx) ? schema::Gate::Passed : schema::Gate::Refused;
}

}  // namespace

bool can_register(const MetaPolicy& meta, const Context* ctx) {
  // An open meta policy admits every caller, even one with no context.
  if (!meta.closed) return true;
  if (ctx == nullptr) return false;
  return ctx->internal || has_any(*ctx, meta.roles);
}

bool can_register(const schema::Registry& registry, const Context* ctx) {
  return can_register(settings(registry).meta, ctx);
}

void register_batch(schema::Registry& registry, const std::vector<schema::LoadItem>& items,
                    const Context* ctx) {
  registry.register_batch(items, verdict(registry, ctx));
}

void register_with_ctx(schema::Registry& registry, Json defn, const Context* ctx) {
  registry.register_one(std::move(defn), verdict(registry, ctx));
}

}  // namespace varnel::policy
