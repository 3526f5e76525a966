// Planning four query shapes without converting anything from or to Python:
// the parse and the pipeline build alone, and the whole query plan.

#include <benchmark/benchmark.h>

#include <string>

#include "command/query.h"
#include "pipeline/build.h"
#include "pipeline/parse.h"
#include "pipeline/projection.h"
#include "schema/registry.h"

namespace {

using namespace varnel;

schema::Registry bench_store() {
  schema::Registry r;
  const char* defs[] = {
      R"({"name": "User", "collection": "users",
          "fields": {"name": "string", "age": "int", "status": "string", "email": "string",
                     "address": {"type": "object", "fields": {"city": "string", "zip": "string"}}},
          "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}})",
      R"({"name": "Post", "collection": "posts",
          "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                        "comments": {"model": "Comment", "foreignField": "postId"}}})",
      R"({"name": "Comment", "collection": "comments",
          "fields": {"text": "string", "score": "int", "postId": "string"}})",
  };
  for (const char* d : defs) r.register_one(Json::parse(d), schema::Gate::Passed);
  return r;
}

struct Shape {
  const char* gql;
  const char* params;
};

const Shape kShapes[] = {
    {"User(condition: @c, sort: @s, limit: @l) { name age status email address { city zip } }",
     R"({"c": {"status": "active", "age": {"$gte": 18}}, "s": {"age": -1}, "l": 20})"},
    {"User(limit: @l) { name posts(sort: @ps, limit: @pl) { title likes comments(sort: @cs, limit: "
     "@cl) "
     "{ text score } } }",
     R"({"l": 20, "ps": {"likes": -1}, "pl": 5, "cs": {"score": -1}, "cl": 3})"},
    {"User(condition: @c) { name age }",
     R"({"c": {"status": "active", "posts": {"filter": {"status": "open"},
         "agg": {"a": {"$avg": "likes"}, "m": {"$max": "likes"}},
         "having": {"a": {"$gt": 5}, "m": {"$lt": 100}}}}})"},
    {"Post(group: @g, having: @h, sort: @s, limit: @l) { status n total }",
     R"({"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "likes"}}},
         "h": {"n": {"$gt": 1}}, "s": {"total": -1}, "l": 10})"},
};

void BM_BuildPipeline(benchmark::State& state) {
  const schema::Registry r = bench_store();
  const Shape& shape = kShapes[state.range(0)];
  const Json params = Json::parse(shape.params);
  for (auto _ : state) {
    pipeline::Ast ast = pipeline::parse_gql(shape.gql);
    Json stages = pipeline::build_pipeline(ast, params, {r, nullptr});
    auto projection = pipeline::build_projection(ast, r.get(ast.model), {r, nullptr});
    benchmark::DoNotOptimize(stages);
    benchmark::DoNotOptimize(projection);
  }
}
// 0 plain fields, 1 two nested relations paged, 2 relation predicate with two
// aggregates, 3 grouped with having.
BENCHMARK(BM_BuildPipeline)->DenseRange(0, 3);

// The plan in its JSON form, then freed, as the binding hands it over; the
// params are copied each time, as the binding passes its own conversion.
void BM_PlanQuery(benchmark::State& state) {
  const schema::Registry r = bench_store();
  const Shape& shape = kShapes[state.range(0)];
  const Json params = Json::parse(shape.params);
  for (auto _ : state) {
    Json plan = command::plan_query(shape.gql, params, {r, nullptr}).to_value();
    benchmark::DoNotOptimize(plan);
    release(plan);
  }
}
BENCHMARK(BM_PlanQuery)->DenseRange(0, 3);

}  // namespace
