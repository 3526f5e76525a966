"""Cost per call of Registry.build_pipeline on four query shapes, beside
json.loads of the same result's JSON text in the same run: the cost of just
materialising what the call returns (CPU time of this process, steadier
than wall time on a shared machine). Two floors are shown: the pipeline
alone, and the whole returned dict (tokens, tree, pipeline, projection)."""

import json
import time

import varnel_py

MODELS = [
    {"name": "User", "collection": "users",
     "fields": {"name": "string", "age": "int", "status": "string", "email": "string",
                "address": {"type": "object", "fields": {"city": "string", "zip": "string"}}},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}},
    {"name": "Post", "collection": "posts",
     "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string"},
     "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "foreignField": "postId"}}},
    {"name": "Comment", "collection": "comments",
     "fields": {"text": "string", "score": "int", "postId": "string"}},
]

SHAPES = [
    ("plain fields",
     "User(condition: @c, sort: @s, limit: @l) { name age status email address { city zip } }",
     {"c": {"status": "active", "age": {"$gte": 18}}, "s": {"age": -1}, "l": 20}),
    ("two nested relations, paged",
     "User(limit: @l) { name posts(sort: @ps, limit: @pl) { title likes comments(sort: @cs, limit: @cl) "
     "{ text score } } }",
     {"l": 20, "ps": {"likes": -1}, "pl": 5, "cs": {"score": -1}, "cl": 3}),
    ("relation predicate, two aggregates",
     "User(condition: @c) { name age }",
     {"c": {"status": "active", "posts": {"filter": {"status": "open"},
                                          "agg": {"a": {"$avg": "likes"}, "m": {"$max": "likes"}},
                                          "having": {"a": {"$gt": 5}, "m": {"$lt": 100}}}}}),
    ("grouped with having",
     "Post(group: @g, having: @h, sort: @s, limit: @l) { status n total }",
     {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "likes"}}},
      "h": {"n": {"$gt": 1}}, "s": {"total": -1}, "l": 10}),
]


def per_call(fn, calls=20_000, runs=5):
    best = float("inf")
    for _ in range(runs):
        t = time.process_time()
        for _ in range(calls):
            fn()
        best = min(best, time.process_time() - t)
    return best / calls * 1e6


def registry():
    reg = varnel_py.Registry()
    for m in MODELS:
        reg.register(m)
    return reg


def main():
    reg = registry()
    print(f"{'shape':36} {'build':>8} {'loads(pipeline)':>16} {'ratio':>6} {'loads(result)':>14} {'ratio':>6}")
    for label, gql, params in SHAPES:
        out = reg.build_pipeline(gql, params)
        pipeline_text = json.dumps(out["pipeline"])
        result_text = json.dumps(out)
        build = per_call(lambda: reg.build_pipeline(gql, params))
        loads_pipeline = per_call(lambda: json.loads(pipeline_text))
        loads_result = per_call(lambda: json.loads(result_text))
        print(f"{label:36} {build:6.2f}us {loads_pipeline:14.2f}us {build / loads_pipeline:6.2f} "
              f"{loads_result:12.2f}us {build / loads_result:6.2f}")


if __name__ == "__main__":
    main()
