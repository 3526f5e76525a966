// Query arguments from outside, as arbitrary JSON params: building the
// pipeline of a handful of queries that read every argument either succeeds
// or fails with a message, whatever the values, shapes or depth.
// libFuzzer options: -max_len=4096 -dict=fuzz/pipeline.dict

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "pipeline/build.h"
#include "pipeline/context.h"
#include "pipeline/parse.h"
#include "pipeline/projection.h"
#include "policy/rules.h"
#include "schema/registry.h"

using namespace varnel;

namespace {

// Builds the catalog every input is planned against: User relates to Post and to itself through
// friendIds, Post relates back to User and on to Comment, and User carries a read role list and
// two computes that aggregate over posts.
schema::Registry fixture() {
  schema::Registry r;
  const char* defs[] = {
      R"({"name": "User", "collection": "users", "read": ["creator", "staff"],
          "fields": {"name": "string", "age": "int", "tags": "array", "friendIds": "array",
                     "address": {"type": "object", "fields": {"city": "string"}}},
          "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                        "friends": {"model": "User", "localField": "friendIds", "foreignField": "_id"}},
          "computes": {"postCount": {"agg": {"$count": "posts"}},
                       "likes": {"agg": {"$sum": "posts.likes"}}}})",
      R"({"name": "Post", "collection": "posts",
          "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string",
                     "info": "object"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                        "comments": {"model": "Comment", "foreignField": "postId"}}})",
      R"({"name": "Comment", "collection": "comments",
          "fields": {"text": "string", "postId": "string", "score": "int"}})",
  };
  for (const char* d : defs) r.register_one(Json::parse(d), schema::Gate::Passed);
  return r;
}

// Every argument is an @-parameter, so any key of the fuzzed params object can reach condition,
// sort, skip, limit, pipeline, group or having, both at the top level and inside nested relations
// such as posts and comments.
const char* const kQueries[] = {
    "User(condition: @c, sort: @s, skip: @k, limit: @l, pipeline: @p) { name postCount likes "
    "address { city } posts(condition: @pc, sort: @ps, skip: @pk, limit: @pl) { title "
    "comments(condition: @cc, sort: @cs, limit: @cl) { text } author { name } } friends { name } }",
    "Post(condition: @c, group: @g, having: @h, sort: @s, skip: @k, limit: @l) { status n "
    "author.name }",
    "User(condition: @c, group: @g, having: @h, sort: @s) { n name address.city }",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and shared by all inputs; only its profile field is changed per run.
  static schema::Registry registry = fixture();
  Json params = Json::parse(data, data + size, nullptr, false);
  if (params.is_discarded()) return 0;
  // A signed-in caller whose role, creator, appears in User's read list.
  static const policy::Context ctx = [] {
    policy::Context c;
    c.userId = "u1";
    c.role = "creator";
    return c;
  }();
  // Each query is planned four times per input: with no caller, with ctx, and each under both
  // profiles.
  for (const policy::Context* c : {static_cast<const policy::Context*>(nullptr), &ctx}) {
    for (auto profile : {schema::Profile::Standard, schema::Profile::Text2Query}) {
      // The profile is set on the shared registry before the PlanContext is built from it, so each
      // pass plans under the profile it names.
      registry.profile = profile;
      const pipeline::PlanContext pc(registry, c);
      for (const char* query : kQueries) {
        try {
          // The query texts are fixed, so any parse failure is the same for every input; the catch
          // also absorbs refusals of the params by build_pipeline or build_projection, while any
          // other exception escapes to the fuzzer.
          pipeline::Ast ast = pipeline::parse_gql(query);
          // The stages are not inspected; only whether building completes or throws a CoreError
          // matters.
          Json stages = pipeline::build_pipeline(ast, params, pc);
          pipeline::build_projection(ast, registry.get(ast.model), pc);
        } catch (const CoreError&) {
        }
      }
    }
  }
  return 0;
}
