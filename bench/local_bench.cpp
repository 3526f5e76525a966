// The local evaluator on in-memory JSON, without any Python conversion.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "local/eval.h"

namespace varnel::local {
namespace {

Json make_collections(std::size_t n) {
  // A fixed seed makes every run build the same documents: age 18 + rng() % 60 lies in 18..77,
  // score (rng() % 100000) / 1000.0 lies in 0..99.999, and city and tag come from the six names.
  std::mt19937 rng(7);
  const char* cities[] = {"paris", "lyon", "oslo", "rome", "kyiv", "lima"};
  Json docs = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    docs.push_back({{"_id", i},
                    {"age", 18 + rng() % 60},
                    {"address", {{"city", cities[rng() % 6]}}},
                    {"score", (rng() % 100000) / 1000.0},
                    {"tags", Json::array({"a", cities[rng() % 6]})}});
  }
  return {{"users", docs}};
}

void run(benchmark::State& state, const char* command) {
  Json collections = make_collections(static_cast<std::size_t>(state.range(0)));
  Json cmd = Json::parse(command);
  for (auto _ : state) {
    // The copy is inside the timed loop, so each result includes it; BM_CopyOnly times the copy
    // alone to set it apart.
    Json copy = collections;  // eval_command consumes its collections
    benchmark::DoNotOptimize(eval_command(std::move(copy), cmd));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CopyOnly(benchmark::State& state) {
  Json collections = make_collections(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Json(collections));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FindSortLimit(benchmark::State& state) {
  // Matches age at least 30 in two of the six cities, sorts by score descending and keeps 20.
  run(state, R"({"kind": "aggregate", "collection": "users", "pipeline": [
      {"$match": {"age": {"$gte": 30}, "address.city": {"$in": ["oslo", "lima"]}}},
      {"$sort": {"score": -1}}, {"$limit": 20}]})");
}

void BM_Group(benchmark::State& state) {
  // Groups by city, so at most six groups, counting each and averaging score, then orders by the
  // group key.
  run(state, R"({"kind": "aggregate", "collection": "users", "pipeline": [
      {"$group": {"_id": "$address.city", "n": {"$sum": 1}, "avg": {"$avg": "$score"}}},
      {"$sort": {"_id": 1}}]})");
}

void BM_UpdateMany(benchmark::State& state) {
  run(state, R"({"kind": "updateMany", "collection": "users", "filter": {"age": {"$lt": 50}},
                 "update": {"$inc": {"age": 1}, "$set": {"seen": true}}})");
}

// updateMany with one "$set" of k keys over a few documents: the cost per
// key should not grow with k.
void BM_UpdateManyKeys(benchmark::State& state) {
  // Builds one $set of keys k0 to k{keys-1}, each holding its index; the empty filter matches all
  // four documents.
  const auto keys = static_cast<std::size_t>(state.range(0));
  Json fields = Json::object();
  for (std::size_t k = 0; k < keys; ++k) fields["k" + std::to_string(k)] = k;
  const Json cmd = {{"kind", "updateMany"},
                    {"collection", "users"},
                    {"filter", Json::object()},
                    {"update", {{"$set", fields}}}};
  Json collections = make_collections(4);
  for (auto _ : state) {
    Json copy = collections;
    benchmark::DoNotOptimize(eval_command(std::move(copy), cmd));
  }
  // Items count keys, not documents, so the rate is per key across 2000, 8000 and 32000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// "$expr" with a literal array of n numbers over 1 000 documents, once
// reading the document and once all constant: the array is made once per
// command, not once per document.
void BM_ExprLiteralArray(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Json list = Json::array();
  // The list runs from 1000 to 999 + n, above every generated age (at most 77), so neither needle
  // matches and the count is zero in both runs.
  for (std::size_t i = 0; i < n; ++i) list.push_back(1000 + i);
  // reads_doc 1 takes the needle from $age; reads_doc 0 uses the constant -1, so the whole $in is
  // constant.
  const Json needle = state.range(1) != 0 ? Json("$age") : Json(-1);
  const Json cmd = {{"kind", "countDocuments"},
                    {"collection", "users"},
                    {"filter", {{"$expr", {{"$in", Json::array({needle, list})}}}}}};
  Json collections = make_collections(1000);
  for (auto _ : state) {
    Json copy = collections;
    benchmark::DoNotOptimize(eval_command(std::move(copy), cmd));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_CopyOnly)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSortLimit)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Group)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateMany)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateManyKeys)->Arg(2000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExprLiteralArray)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"n", "reads_doc"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnel::local
