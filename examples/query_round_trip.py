"""A query's round trip: plan it, run the commands over in-memory
collections with local_eval, then finish the documents (computed columns,
permission trimming). Counted pages use the two-phase protocol."""

import json

import varnel_py

STORE = {
    "users": [
        {"_id": "u1", "name": "Ann", "age": 31, "salary": 10, "createdBy": "alice"},
        {"_id": "u2", "name": "Ben", "age": 25, "salary": 20, "createdBy": "bob"},
        {"_id": "u3", "name": "Cid", "age": 42, "salary": 30, "createdBy": "alice"},
    ],
    "posts": [
        {"_id": "p1", "title": "hello", "likes": 3, "authorId": "u1"},
        {"_id": "p2", "title": "again", "likes": 5, "authorId": "u1"},
        {"_id": "p3", "title": "deep", "likes": 8, "authorId": "u3"},
    ],
}


def registry():
    reg = varnel_py.Registry()
    reg.register({"name": "User", "collection": "users", "read": ["creator", "staff"],
                  "fields": {"name": "string", "age": "int",
                             "salary": {"type": "int", "read": ["staff"]}},
                  "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
                  "computes": {"greeting": {"fn": True, "depends": ["name"]},
                               "postCount": {"agg": {"$count": "posts"}}}})
    reg.register({"name": "Post", "collection": "posts",
                  "fields": {"title": "string", "likes": "int", "authorId": "string"}})
    reg.set_fn("greeting", lambda doc: "hi " + doc["name"])
    return reg


def fill_ids(value, ids):
    if value == "{{phase1.ids}}":
        return ids
    if isinstance(value, dict):
        return {k: fill_ids(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [fill_ids(v, ids) for v in value]
    return value


def execute(reg, plan, ctx):
    def run(command):
        return reg.local_eval(STORE, command)["result"]

    if plan["mode"] == "two_phase":  # phase 1 pages the ids, phase 2 fetches the rest
        phase1, phase2 = plan["commands"]
        ids = [doc["_id"] for doc in run(phase1)]
        docs = reg.restore_sort_order(run(fill_ids(phase2, ids)), ids, plan["sort"])["items"]
    else:
        docs = run(plan["commands"][0])
    docs = reg.prepare_query(plan["postprocess"], docs, ctx)["items"]
    return reg.strip_query(plan["postprocess"], docs)["items"]


def main():
    reg = registry()
    gql = "User(sort: @s) { name salary greeting posts { title } }"
    for ctx in [{"userId": "alice"}, {"userId": "bob", "role": "staff"}]:
        plan = reg.plan_query(gql, {"s": {"age": -1}}, ctx)
        print(f"{json.dumps(ctx)}: mode {plan['mode']}")
        for doc in execute(reg, plan, ctx):
            print("  ", json.dumps(doc))

    print("\npages of one user each, with their post counts:")
    for page in range(3):
        plan = reg.plan_query_with_count("User(sort: @s) { name postCount }",
                                         {"s": {"age": 1}, "page": page, "pageSize": 1},
                                         {"internal": True}, total=3)
        docs = execute(reg, plan, {"internal": True})
        total = reg.local_eval(STORE, plan["countCommand"])["result"]
        print(f"  page {page} ({plan['mode']}): {json.dumps(docs)} of {total}, "
              f"hasMore {plan['hasMore']}")

    count = reg.plan_count("User", {"age": {"$gt": 30}}, {"userId": "alice"})
    print("\ncount for alice, age > 30:", json.dumps(count["filter"]), "->",
          reg.local_eval(STORE, count)["result"])


if __name__ == "__main__":
    main()
