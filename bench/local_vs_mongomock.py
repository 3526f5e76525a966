"""local_eval against mongomock on the same commands and data, in one run.

Every local_eval timing includes converting the collections from Python and
the envelope back to Python. mongomock's data is loaded before its clock
starts. Each case first checks that both give the same answer, then times
the two sides in turns (the machine may be shared: each side's best of
several runs counts) and prints both times and the ratio.

Cases:
- find: a find command (filter only) over 50 000 documents, about 6 000 of
  which match;
- find + sort + limit: the same filter, sorted, first 20, over 50 000
  documents. A find command does not sort or limit here, so this is the
  aggregate $match/$sort/$limit that the planner makes of such a query;
- match + group + sort over 50 000 documents;
- updateMany over 10 000 documents, of which about half match: an $inc, a
  $set into a nested object and a $set of a new key;
- $lookup between two collections of 5 000."""

import copy
import random
import time

import mongomock

import varnel_py

CITIES = ["paris", "lyon", "oslo", "rome", "kyiv", "lima", "quito", "dakar"]
ROUNDS = 5


def make_docs(n, seed, start=0):
    rng = random.Random(seed)
    return [{
        "_id": start + i,
        "active": rng.random() < 0.5,
        "address": {"city": rng.choice(CITIES), "zip": f"{rng.randint(1000, 9999)}"},
        "age": rng.randint(18, 80),
        "email": f"user{start + i}@example.test",
        "name": f"user {start + i}",
        "score": round(rng.random() * 100, 3),
        "tags": rng.sample(["a", "b", "c", "d", "e"], 2),
    } for i in range(n)]


def clock(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def duel(ours, theirs, rounds=ROUNDS):
    """Best times of the two sides, run in turns."""
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, clock(ours))
        best_theirs = min(best_theirs, clock(theirs))
    return best_ours, best_theirs


def fresh(db_name, collections):
    db = mongomock.MongoClient()[db_name]
    for name, docs in collections.items():
        db[name].insert_many(copy.deepcopy(docs))
    return db


def report(name, times):
    ours, theirs = times
    print(f"{name:34} local_eval {ours * 1000:9.1f} ms   mongomock {theirs * 1000:9.1f} ms   "
          f"ratio {theirs / ours:6.1f}x")
    return theirs / ours


def by_id(docs):
    return sorted(docs, key=lambda d: d["_id"])


def main():
    reg = varnel_py.Registry()
    users = make_docs(50_000, 1)
    colls = {"users": users}
    db = fresh("b", colls)
    ratios = {}

    match = {"age": {"$gte": 30}, "address.city": {"$in": ["oslo", "lima"]}, "active": True}
    find_cmd = {"kind": "find", "collection": "users", "filter": match}
    assert reg.local_eval(colls, find_cmd)["result"] == list(db.users.find(match))
    ratios["find"] = report("find (50 000)", duel(lambda: reg.local_eval(colls, find_cmd),
                                                  lambda: list(db.users.find(match)), 3))

    sorted_cmd = {"kind": "aggregate", "collection": "users",
                  "pipeline": [{"$match": match}, {"$sort": {"score": -1}}, {"$limit": 20}]}
    theirs_sorted = lambda: list(db.users.find(match).sort("score", -1).limit(20))  # noqa: E731
    assert reg.local_eval(colls, sorted_cmd)["result"] == theirs_sorted()
    ratios["find + sort + limit"] = report("find + sort + limit (50 000)",
                                           duel(lambda: reg.local_eval(colls, sorted_cmd), theirs_sorted, 3))

    group_pipeline = [{"$match": {"age": {"$gte": 30}}},
                      {"$group": {"_id": "$address.city", "n": {"$sum": 1}, "avg": {"$avg": "$score"},
                                  "top": {"$max": "$score"}}},
                      {"$sort": {"_id": 1}}]
    group_cmd = {"kind": "aggregate", "collection": "users", "pipeline": group_pipeline}
    assert reg.local_eval(colls, group_cmd)["result"] == list(db.users.aggregate(group_pipeline))
    ratios["group"] = report("match + group + sort (50 000)",
                             duel(lambda: reg.local_eval(colls, group_cmd),
                                  lambda: list(db.users.aggregate(group_pipeline)), 1))

    small = {"users": users[:10_000]}
    update = {"$inc": {"age": 1}, "$set": {"address.zip": "0000", "seen": True}}
    update_cmd = {"kind": "updateMany", "collection": "users", "filter": {"active": True}, "update": update}
    dbs = iter([fresh(f"u{i}", small) for i in range(ROUNDS + 1)])
    ours_env = reg.local_eval(small, update_cmd)
    first = next(dbs)
    assert ours_env["result"]["modifiedCount"] == first.users.update_many({"active": True}, update).modified_count
    assert by_id(ours_env["collections"]["users"]) == list(first.users.find({}, sort=[("_id", 1)]))
    ratios["update"] = report("updateMany (10 000, half match)",
                              duel(lambda: reg.local_eval(small, update_cmd),
                                   lambda: next(dbs).users.update_many({"active": True}, update)))

    authors = make_docs(5_000, 2)
    rng = random.Random(3)
    posts = [{"_id": 100_000 + i, "authorId": rng.randrange(5_000), "likes": rng.randint(0, 50)}
             for i in range(5_000)]
    joined = {"authors": authors, "posts": posts}
    jdb = fresh("j", joined)
    lookup = [{"$lookup": {"from": "posts", "localField": "_id", "foreignField": "authorId", "as": "posts"}},
              {"$project": {"name": 1, "posts": 1}}]
    lookup_cmd = {"kind": "aggregate", "collection": "authors", "pipeline": lookup}
    assert reg.local_eval(joined, lookup_cmd)["result"] == list(jdb.authors.aggregate(lookup))
    ratios["lookup"] = report("$lookup (5 000 x 5 000)",
                              duel(lambda: reg.local_eval(joined, lookup_cmd),
                                   lambda: list(jdb.authors.aggregate(lookup)), 1))

    short = [name for name, ratio in ratios.items() if ratio < 10]
    print("all ratios at least 10x" if not short else f"below 10x: {', '.join(short)}")


if __name__ == "__main__":
    main()
