/*
 * Checks that ensure_cache sorts a schema's computes into sync and async lists and gathers
 * separate default maps for fields and computes.
 */
#include "computes/cache.h"

#include <gtest/gtest.h>

#include "support.h"

namespace varnel::computes {
namespace {

using testing::parse;

TEST(Cache, SplitsComputesAndCollectsDefaults) {
  schema::Schema s = schema::build_schema(parse(R"({
      "timestamps": false,
      "fields": {"status": {"type": "string", "default": "new"}, "title": "string",
                 "n": {"type": "int", "default": 0}},
      "computes": {
        "z": {"type": "int", "fn": true, "depends": ["a", "b"]},
        "a": {"type": "string", "asyncFn": true, "fnRef": "calcA"},
        "m": {"type": "any", "fn": true, "fnRef": "calcM"},
        "plain": {"type": "boolean"}}})"),
                                          "M", "m", {});
  Cache c = ensure_cache(s);

  // Only computes with fn go to sync, and m comes before z here. A missing fnRef falls back to the
  // compute's own name, as z shows. plain has neither flag, so it appears in no list.
  ASSERT_EQ(c.sync.size(), 2u);
  EXPECT_EQ(c.sync[0].name, "m");
  EXPECT_EQ(c.sync[0].fnRef, "calcM");
  EXPECT_EQ(c.sync[1].name, "z");
  EXPECT_EQ(c.sync[1].fnRef, "z");
  EXPECT_EQ(c.sync[1].depends, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(c.async.size(), 1u);
  EXPECT_EQ(c.async[0].fnRef, "calcA");

  // Explicit defaults only; a type default is not a field default.
  EXPECT_EQ(Json(c.field_defaults), parse(R"({"n": 0, "status": "new"})"));
  // Every compute gets an entry, plain included, holding its type's zero value: "" for string, 0
  // for int, false for boolean and null for any.
  EXPECT_EQ(Json(c.compute_defaults), parse(R"({"a": "", "m": null, "plain": false, "z": 0})"));
}

}  // namespace
}  // namespace varnel::computes
