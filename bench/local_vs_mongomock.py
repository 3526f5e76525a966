"""local_eval against mongomock on the same commands and data, in one run.

Every local_eval timing includes converting the collections from Python and
the envelope back to Python. mongomock's data is loaded before its clock
starts. Each case first checks that both give the same answer, then times
the sides in turns (the machine may be shared: each side's best of several
runs counts) and prints the times and the ratios.

Every case runs local_eval on the same documents twice: as applications
hold them (keys in insertion order, nested objects included) and with their
keys sorted at every depth. The documents are of mixed shape: ints, floats,
strings, arrays and nested objects, with some keys missing.

Cases:
- countDocuments over 50 000 documents, beside json.loads of the
  collection's JSON text (reading a key must stay far cheaper than
  materialising a document);
- find: a find command (filter only) over 50 000 documents, about a tenth
  of which match;
- find + sort + limit: the same filter, sorted, first 20, over 50 000
  documents. A find command does not sort or limit here, so this is the
  aggregate $match/$sort/$limit that the planner makes of such a query;
- match + group + sort over 50 000 documents;
- updateMany over 10 000 documents, of which about half match: an $inc, a
  $set into a nested object and a $set of a new key;
- $lookup between two collections of 5 000."""

import copy
import json
import random
import time

import mongomock

import varnel_py

CITIES = ["paris", "lyon", "oslo", "rome", "kyiv", "lima", "quito", "dakar"]
ROUNDS = 5


def make_docs(n, seed, start=0):
    """Documents built the ordinary way: keys in insertion order."""
    rng = random.Random(seed)
    docs = []
    for i in range(n):
        doc = {"_id": start + i, "name": f"user {start + i}", "age": rng.randint(18, 80)}
        if rng.random() < 0.8:
            doc["email"] = f"user{start + i}@example.test"
        doc["active"] = rng.random() < 0.5
        # Mostly floats, some ints: both are numbers to every side.
        doc["score"] = round(rng.random() * 100, 3) if rng.random() < 0.9 else rng.randint(0, 100)
        doc["tags"] = rng.sample(["a", "b", "c", "d", "e"], rng.randint(0, 3))
        if rng.random() < 0.95:
            doc["address"] = {"zip": f"{rng.randint(1000, 9999)}", "street": f"{rng.randint(1, 99)} main",
                              "city": rng.choice(CITIES)}
        if rng.random() < 0.3:
            doc["visits"] = [{"day": rng.randint(1, 28), "pages": rng.randint(1, 9)}
                             for _ in range(rng.randint(1, 3))]
        docs.append(doc)
    return docs


def sorted_keys(value):
    """The same value with the keys of every dict in ascending order."""
    if isinstance(value, dict):
        return {k: sorted_keys(value[k]) for k in sorted(value)}
    if isinstance(value, list):
        return [sorted_keys(v) for v in value]
    return value


def clock(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def race(sides, rounds=ROUNDS):
    """Best time of each side, run in turns."""
    best = [float("inf")] * len(sides)
    for _ in range(rounds):
        for k, side in enumerate(sides):
            best[k] = min(best[k], clock(side))
    return best


def fresh(db_name, collections):
    db = mongomock.MongoClient()[db_name]
    for name, docs in collections.items():
        db[name].insert_many(copy.deepcopy(docs))
    return db


def by_id(docs):
    return sorted(docs, key=lambda d: d["_id"])


class Bench:
    def __init__(self):
        self.reg = varnel_py.Registry()
        self.short = []

    def case(self, name, target, collections, command, theirs, check, rounds=3):
        """Times `command` over the collections as given and with sorted keys,
        and `theirs` (mongomock); `check` compares an envelope with mongomock's
        answer."""
        ordered = collections
        ascending = {k: sorted_keys(v) for k, v in collections.items()}
        for colls in (ordered, ascending):
            assert check(self.reg.local_eval(colls, command)), name
        ours, sorted_ours, mock = race([lambda: self.reg.local_eval(ordered, command),
                                        lambda: self.reg.local_eval(ascending, command),
                                        theirs], rounds)
        ratio = mock / ours
        spread = ours / sorted_ours
        print(f"{name:32} local_eval {ours * 1000:8.1f} ms (sorted keys {sorted_ours * 1000:7.1f} ms, "
              f"x{spread:4.2f})   mongomock {mock * 1000:8.1f} ms   ratio {ratio:6.1f}x (target {target}x)")
        if ratio < target:
            self.short.append(f"{name}: {ratio:.1f}x < {target}x")
        if spread > 1.5:
            self.short.append(f"{name}: insertion-ordered keys cost {spread:.2f}x the sorted ones")
        return ours


def main():
    bench = Bench()
    users = make_docs(50_000, 1)
    colls = {"users": users}
    db = fresh("b", colls)

    count_filter = {"age": 50}
    count_cmd = {"kind": "countDocuments", "collection": "users", "filter": count_filter}
    expected_count = db.users.count_documents(count_filter)
    count = bench.case("countDocuments (50 000)", 10, colls, count_cmd,
                       lambda: db.users.count_documents(count_filter),
                       lambda env: env["result"] == expected_count)
    text = json.dumps(users)
    loads = race([lambda: json.loads(text)], 3)[0]
    print(f"{'':32} json.loads of the collection {loads * 1000:8.1f} ms: count costs "
          f"{count / loads:.3f} of it (target < 0.1)")
    if count >= loads / 10:
        bench.short.append(f"count: {count / loads:.3f} of json.loads >= 0.1")

    match = {"age": {"$gte": 75}}
    find_cmd = {"kind": "find", "collection": "users", "filter": match}
    expected_find = list(db.users.find(match))
    bench.case("find, ~10% back (50 000)", 20, colls, find_cmd, lambda: list(db.users.find(match)),
               lambda env: env["result"] == expected_find)

    sort_match = {"age": {"$gte": 30}, "address.city": {"$in": ["oslo", "lima"]}, "active": True}
    sorted_cmd = {"kind": "aggregate", "collection": "users",
                  "pipeline": [{"$match": sort_match}, {"$sort": {"score": -1}}, {"$limit": 20}]}
    theirs_sorted = lambda: list(db.users.find(sort_match).sort("score", -1).limit(20))  # noqa: E731
    expected_sorted = theirs_sorted()
    bench.case("match + sort + limit (50 000)", 30, colls, sorted_cmd, theirs_sorted,
               lambda env: env["result"] == expected_sorted)

    group_pipeline = [{"$match": {"age": {"$gte": 30}}},
                      {"$group": {"_id": "$address.city", "n": {"$sum": 1}, "avg": {"$avg": "$score"},
                                  "top": {"$max": "$score"}}},
                      {"$sort": {"_id": 1}}]
    group_cmd = {"kind": "aggregate", "collection": "users", "pipeline": group_pipeline}
    expected_group = list(db.users.aggregate(group_pipeline))
    bench.case("match + group + sort (50 000)", 100, colls, group_cmd,
               lambda: list(db.users.aggregate(group_pipeline)),
               lambda env: env["result"] == expected_group, 1)

    small = {"users": users[:10_000]}
    update = {"$inc": {"age": 1}, "$set": {"address.zip": "0000", "seen": True}}
    update_cmd = {"kind": "updateMany", "collection": "users", "filter": {"active": True}, "update": update}
    dbs = iter([fresh(f"u{i}", small) for i in range(ROUNDS + 1)])
    first = next(dbs)
    modified = first.users.update_many({"active": True}, update).modified_count
    updated = list(first.users.find({}, sort=[("_id", 1)]))

    def same_update(env):
        return env["result"]["modifiedCount"] == modified and by_id(env["collections"]["users"]) == updated

    bench.case("updateMany (10 000, half match)", 10, small, update_cmd,
               lambda: next(dbs).users.update_many({"active": True}, update), same_update, ROUNDS)

    authors = make_docs(5_000, 2)
    rng = random.Random(3)
    posts = [{"_id": 100_000 + i, "authorId": rng.randrange(5_000), "likes": rng.randint(0, 50)}
             for i in range(5_000)]
    joined = {"authors": authors, "posts": posts}
    jdb = fresh("j", joined)
    lookup = [{"$lookup": {"from": "posts", "localField": "_id", "foreignField": "authorId", "as": "posts"}},
              {"$project": {"name": 1, "posts": 1}}]
    lookup_cmd = {"kind": "aggregate", "collection": "authors", "pipeline": lookup}
    expected_lookup = list(jdb.authors.aggregate(lookup))
    bench.case("$lookup (5 000 x 5 000)", 10, joined, lookup_cmd, lambda: list(jdb.authors.aggregate(lookup)),
               lambda env: env["result"] == expected_lookup, 1)

    print("every target met" if not bench.short else "short of target: " + "; ".join(bench.short))


if __name__ == "__main__":
    main()
