// A small store shared by the pipeline builder tests: users with posts,
// posts with an author (to-one) and comments, comments with their post.
#pragma once

#include <string>

#include "policy/rules.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline::testing {

inline schema::Registry store() {
  schema::Registry r;
  const char* defs[] = {
      R"({"name": "User", "collection": "users",
          "read": ["creator", "staff", "admin"],
          "fields": {"name": "string", "age": "int", "status": "string",
                     "salary": {"type": "int", "read": ["admin"]},
                     "tags": "array", "meta": "object", "friendIds": "array",
                     "address": {"type": "object", "fields": {"city": "string", "zip": "string"}}},
          "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                        "friends": {"model": "User", "localField": "friendIds", "foreignField": "_id"}},
          "computes": {"postCount": {"agg": {"$count": "posts"}},
                       "totalLikes": {"agg": {"$sum": "posts.likes"}, "read": ["admin"]},
                       "display": {"fn": true, "depends": ["name", "posts { title }"]}}})",
      R"({"name": "Post", "collection": "posts",
          "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string",
                     "body": {"type": "string", "read": ["admin"]},
                     "labels": "array", "info": "object"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                        "comments": {"model": "Comment", "foreignField": "postId"}},
          "computes": {"summary": {"fn": true, "depends": ["body"]}}})",
      R"({"name": "Comment", "collection": "comments",
          "fields": {"text": "string", "postId": "string", "score": "int"},
          "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}})",
  };
  for (const char* d : defs) r.register_one(Json::parse(d), schema::Gate::Passed);
  return r;
}

inline policy::Context user_ctx(const char* id, const char* role) {
  policy::Context c;
  c.userId = id;
  c.role = role;
  return c;
}

// A model with fields of each shape and a relation ("posts") shadowing a
// field of the same name, for the condition checks.
inline schema::Schema user_schema() {
  schema::Schema s;
  s.name = "User";
  s.fields["name"].type = "string";
  s.fields["tags"].type = "array";
  s.fields["address"].type = "object";
  s.fields["posts"].type = "array";  // shadowed by the relation of the same name
  s.relations["posts"].model = "Post";
  s.relations["author"].model = "Person";
  return s;
}

}  // namespace varnel::pipeline::testing
