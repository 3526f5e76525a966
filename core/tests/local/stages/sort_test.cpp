/*
 * Checks $sort with $match, $skip and $limit, including odd direction values and a huge skip, and
 * checks that equal keys keep input order whether or not a limit follows.
 */
#include "local/pipeline.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::J;
using testing::run_on;

TEST(Stages, MatchSortSkipLimit) {
  const char* rows = R"([{"a": 2, "b": 1}, {"a": 1, "b": 2}, {"a": 3, "b": 1}, {"b": 0}])";
  // b ascending puts the b=0 row first, and the two b=1 rows then order by a descending, so 3
  // comes before 2.
  EXPECT_EQ(run_on(rows, R"([{"$sort": [["b", 1], ["a", -1]]}])"),
            J(R"([{"b": 0}, {"a": 3, "b": 1}, {"a": 2, "b": 1}, {"a": 1, "b": 2}])"));
  // A direction of 0 sorts ascending and the row lacking a sorts first, so skipping 1 leaves a=1
  // and a=2; a limit of 2.0 is taken as 2.
  EXPECT_EQ(run_on(rows, R"([{"$sort": {"a": 0}}, {"$skip": 1}, {"$limit": 2.0}])"),
            J(R"([{"a": 1, "b": 2}, {"a": 2, "b": 1}])"));
  EXPECT_EQ(run_on(rows, R"([{"$sort": {"b": -1}}, {"$limit": 1}])"), J(R"([{"a": 1, "b": 2}])"));
  EXPECT_EQ(run_on(rows, R"([{"$sort": {"b": -0.5}}, {"$limit": 2}])"),
            J(R"([{"b": 0}, {"a": 2, "b": 1}])"));
  EXPECT_EQ(run_on(rows, R"([{"$match": {"b": 1}}, {"$skip": 18446744073709551615}])"), J("[]"));
  EXPECT_EQ(run_on(R"([{"t": [3, 1]}, {"t": [2]}, {"t": []}])", R"([{"$sort": {"t": -1}}])"),
            J(R"([{"t": [2]}, {"t": [3, 1]}, {"t": []}])"));
}

TEST(Stages, SortKeepsInputOrderOfEqualRowsWithAndWithoutLimit) {
  Json rows = Json::array();
  for (int i = 0; i < 50; ++i) rows.push_back({{"k", i % 3}, {"i", i}});
  Json full = run_on(rows.dump(), R"([{"$sort": {"k": -1}}])");
  Json top = run_on(rows.dump(), R"([{"$sort": {"k": -1}}, {"$limit": 7}])");
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(top[i], full[i]);
  for (std::size_t i = 1; i < full.size(); ++i) {
    if (full[i]["k"] == full[i - 1]["k"]) {
      EXPECT_LT(full[i - 1]["i"], full[i]["i"]);
    }
  }
}

}  // namespace
}  // namespace varnel::local
