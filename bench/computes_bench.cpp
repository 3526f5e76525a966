// Post-processing a page of query results: defaults, permission trimming
// and descent into related documents, per document.

#include <benchmark/benchmark.h>

#include "command/finalize.h"
#include "pipeline/parse.h"

namespace {

using namespace varnel;

// Registers two models through register_one with Gate::Passed: User has a default on status, read
// lists on salary and note, a nested address object and a posts relation to Post, and Post has a
// default on views; these are what the per-document step works through.
schema::Registry store() {
  schema::Registry r;
  r.register_one(Json::parse(R"({"name": "User", "timestamps": false,
      "fields": {"name": "string", "status": {"type": "string", "default": "new"},
                 "email": "string", "createdBy": "string",
                 "salary": {"type": "int", "read": ["boss"]},
                 "note": {"type": "string", "read": ["creator"]},
                 "address": {"type": "object", "fields": {"city": "string", "zip": "string"}}},
      "relations": {"posts": {"model": "Post", "foreignField": "author"}}})"),
                 schema::Gate::Passed);
  r.register_one(Json::parse(R"({"name": "Post", "timestamps": false,
      "fields": {"title": "string", "body": "string", "views": {"type": "int", "default": 0}}})"),
                 schema::Gate::Passed);
  return r;
}

// Builds n documents, each with three embedded posts holding a 64-byte body, status set to null,
// an address carrying a street the schema does not declare, and createdBy alternating u1 for odd i
// and u2 for even i.
Json::array_t page(std::size_t n) {
  Json::array_t docs;
  for (std::size_t i = 0; i < n; ++i) {
    Json posts = Json::array();
    for (int p = 0; p < 3; ++p) {
      posts.push_back({{"_id", p}, {"title", "t"}, {"body", std::string(64, 'b')}});
    }
    docs.push_back({{"_id", i},
                    {"name", "n"},
                    {"email", "e"},
                    {"salary", 1},
                    {"note", "x"},
                    {"createdBy", i % 2 ? "u1" : "u2"},
                    {"status", nullptr},
                    {"address", {{"city", "c"}, {"zip", "z"}, {"street", "s"}}},
                    {"posts", std::move(posts)}});
  }
  return docs;
}

void BM_PrepareQueryPage(benchmark::State& state) {
  const schema::Registry registry = store();
  // The AST is parsed and turned to JSON once, outside the loop, so only the post-processing is
  // timed; inject is null.
  const Json postprocess = {
      {"ast",
       pipeline::parse_gql("User { name status salary note address.city posts { title views } }")
           .to_value()},
      {"inject", nullptr}};
  // The caller is u1 and holds only the role user, so with createdBy alternating, half the
  // documents carry the caller's id.
  const policy::Context ctx =
      *policy::context_from_value(Json::parse(R"({"userId": "u1", "roles": ["user"]})"));
  const Json::array_t fetched = page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Timing pauses around the copy so each iteration starts from the untouched page and only
    // prepare_query is measured.
    state.PauseTiming();
    Json::array_t items = fetched;
    state.ResumeTiming();
    benchmark::DoNotOptimize(command::prepare_query(postprocess, items, registry, nullptr, &ctx));
  }
  // Items count documents, so the runs at 50 and 1000 show whether the cost per document holds as
  // the page grows.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrepareQueryPage)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
