/*
 * Checks the builders of relation lookup names, which combine a number and a name, and the readers
 * that tell the two kinds apart and recover the nested name whole, separators included.
 */
#include "markers.h"

#include <gtest/gtest.h>

namespace varnel::markers {
namespace {

TEST(Markers, RelationLookupNames) {
  EXPECT_EQ(relation_predicate_as(0, "posts"), "__rp0__posts");
  EXPECT_EQ(nested_relation_as(12, "a__b"), "__rn12__a__b");
  EXPECT_TRUE(is_relation_predicate_as(relation_predicate_as(3, "x")));
  EXPECT_FALSE(is_relation_predicate_as(nested_relation_as(0, "x")));
  EXPECT_FALSE(is_relation_predicate_as("posts"));
  // The nested name is read back whole, separators in it included.
  EXPECT_EQ(nested_relation_name(nested_relation_as(0, "comments")), "comments");
  EXPECT_EQ(nested_relation_name(nested_relation_as(12, "a__b")), "a__b");
  // A predicate name, or one lacking its name part, gives no nested name.
  EXPECT_FALSE(nested_relation_name(relation_predicate_as(0, "comments")));
  EXPECT_FALSE(nested_relation_name("__rn0"));
}

}  // namespace
}  // namespace varnel::markers
