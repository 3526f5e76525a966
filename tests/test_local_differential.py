"""local_eval cross-checked against an independent engine (mongomock).

Seeded random collections, filters, updates and pipelines are drawn from the
subset the local evaluator supports and in which its semantics coincide
with the engine's; each case runs through both and the results must agree.
The places where the local evaluator deliberately differs are recorded at
the end of this file, each with the engine's answer beside ours."""

import copy
import random

import mongomock
import pytest

import varnel_py

SEEDS = range(30)
CASES_PER_SEED = 40

WORDS = ["x", "y", "z", "ab", "Ab", "abc", "b\nc"]
NUMS = [-3, -1, 0, 1, 2, 2.5, 5, 7, 10]


class Gen:
    """Documents whose fields keep one kind each, so that comparisons stay
    within one type: n numbers, s strings, tags arrays of strings, nums
    arrays of numbers, sub an object, items an array of objects, flag
    booleans, k a join key, any of them possibly missing."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def maybe(self, p=0.8):
        return self.r.random() < p

    def doc(self, i):
        r = self.r
        d = {"_id": i, "k": r.randint(0, 4)}
        if self.maybe():
            d["n"] = r.choice(NUMS) if self.maybe(0.85) else [r.choice(NUMS) for _ in range(r.randint(1, 3))]
        if self.maybe():
            d["s"] = r.choice(WORDS)
        if self.maybe(0.6):
            d["tags"] = r.sample(WORDS, r.randint(1, 3))
        if self.maybe(0.6):
            d["nums"] = [r.choice(NUMS) for _ in range(r.randint(1, 3))]
        if self.maybe(0.6):
            d["sub"] = {"a": r.choice(NUMS), "w": r.choice(WORDS)}
        if self.maybe(0.5):
            d["items"] = [{"q": r.choice(NUMS), "w": r.choice(WORDS)} for _ in range(r.randint(1, 3))]
        if self.maybe(0.5):
            d["flag"] = r.random() < 0.5
        return d

    def docs(self, n=30, start=0):
        return [self.doc(start + i) for i in range(n)]

    # Conditions on one path, keyed by the kind of value the path holds.
    def number_cond(self, path):
        r = self.r
        v = r.choice(NUMS)
        ops = ["lit", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin"]
        # The engine differs from MongoDB on several conditions over a path
        # through an array of objects, and on "$not" over an index path
        # that meets a scalar; those are recorded below instead.
        if path != "items.q":
            ops.append("range")
        if path != "nums.0":
            ops.append("$not")
        op = r.choice(ops)
        if op == "lit":
            return v
        if op in ("$in", "$nin"):
            return {op: r.sample(NUMS, r.randint(0, 3))}
        if op == "range":
            lo, hi = sorted(r.sample(NUMS, 2))
            return {"$gte": lo, "$lt": hi}
        if op == "$not":
            return {"$not": {r.choice(["$gt", "$lte"]): v}}
        return {op: v}

    def string_cond(self):
        r = self.r
        op = r.choice(["lit", "$eq", "$ne", "$gt", "$lt", "$in", "$nin", "$regex", "$regexi"])
        if op == "lit":
            return r.choice(WORDS)
        if op in ("$in", "$nin"):
            return {op: r.sample(WORDS, r.randint(0, 3))}
        if op == "$regex":
            return {"$regex": r.choice(["^a", "b", "c$", "^(x|y)$", "a.c", "^b$"])}
        if op == "$regexi":
            return {"$regex": r.choice(["^a", "B", "^b$"]), "$options": r.choice(["i", "m", "im", ""])}
        return {op: r.choice(WORDS)}

    def field_cond(self):
        r = self.r
        path = r.choice(["n", "nums", "sub.a", "items.q", "nums.0", "s", "tags", "sub.w", "items.w",
                         "tags.1", "items.0.w", "flag", "exists"])
        if path == "exists":
            return {r.choice(["n", "s", "tags", "sub", "sub.a", "items.q", "tags.0", "nope"]):
                    {"$exists": r.random() < 0.5}}
        if path == "flag":
            return {"flag": r.random() < 0.5}
        if path in ("n", "nums", "sub.a", "items.q", "nums.0"):
            return {path: self.number_cond(path)}
        return {path: self.string_cond()}

    def filter(self, depth=0):
        r = self.r
        f = {}
        for _ in range(r.randint(0, 2)):
            f.update(self.field_cond())
        if depth < 2 and r.random() < 0.35:
            op = r.choice(["$and", "$or", "$nor"])
            f[op] = [self.filter(depth + 1) for _ in range(r.randint(1, 3))]
        return f

    def update(self):
        r = self.r
        u = {}
        if r.random() < 0.6:
            u["$set"] = {r.choice(["s", "extra", "sub.w", "deep.er.x"]): r.choice(WORDS + NUMS)}
        if r.random() < 0.5:
            u["$inc"] = {r.choice(["cnt", "sub.a"]): r.choice([1, -2, 0.5])}
        if r.random() < 0.4:
            u["$unset"] = {r.choice(["s", "tags", "sub.w", "nope"]): ""}
        return u or {"$set": {"touched": True}}

    def stage(self, lookup_from):
        r = self.r
        kind = r.choice(["match", "sort", "skip", "limit", "project", "addFields", "group", "unwind",
                         "lookup", "facet", "replaceRoot"])
        if kind == "match":
            return {"$match": self.filter()}
        if kind == "sort":
            # Sort keys are taken in ascending order, as objects hold them.
            keys = sorted(r.sample(["s", "k", "sub.a", "_id"], r.randint(1, 2)))
            return {"$sort": {key: r.choice([1, -1]) for key in keys}}
        if kind == "skip":
            return {"$skip": r.randint(0, 5)}
        if kind == "limit":
            return {"$limit": r.randint(1, 8)}
        if kind == "project":
            if r.random() < 0.5:
                keys = r.sample(["s", "k", "tags", "sub", "items.q", "items.w", "n"], r.randint(1, 3))
                fields = {key: 1 for key in keys}
                if r.random() < 0.3:
                    fields["_id"] = 0
                return {"$project": fields}
            keys = r.sample(["s", "tags", "sub", "items", "n", "_id"], r.randint(1, 2))
            return {"$project": {key: 0 for key in keys}}
        if kind == "addFields":
            return {"$addFields": {r.choice(["x", "y"]): self.expr()}}
        if kind == "group":
            # The engine cannot order arrays against numbers: "$n" (which
            # may hold an array) is only summed and averaged.
            operands = {"$sum": ["$n", "$k", "$sub.a", 1], "$avg": ["$n", "$k", "$sub.a", 1],
                        "$min": ["$k", "$sub.a", "$s"], "$max": ["$k", "$sub.a", "$s"]}
            acc = {name: {op: r.choice(operands[op])}
                   for name, op in zip(["t", "m", "lo", "hi"], ["$sum", "$avg", "$min", "$max"])
                   if r.random() < 0.7}
            return {"$group": {"_id": r.choice(["$k", "$s", "$flag", "$sub.w"]), **acc}}
        if kind == "unwind":
            # Expressions read tags as an array: it is never unwound.
            return {"$unwind": {"path": r.choice(["$nums", "$items"])}}
        if kind == "lookup":
            return {"$lookup": {"from": lookup_from, "localField": "k", "foreignField": "k", "as": "joined"}}
        if kind == "facet":
            return {"$facet": {"a": [{"$match": self.filter()}], "b": [{"$limit": 2}]}}
        return {"$replaceRoot": {"newRoot": {"id": {"$ifNull": ["$_id", -1]}, "key": {"$ifNull": ["$k", -1]},
                                             "w": {"$ifNull": ["$s", "none"]}}}}

    def expr(self):
        r = self.r
        choices = [
            {"$size": {"$ifNull": ["$tags", []]}},
            {"$eq": [{"$ifNull": ["$k", -1]}, r.randint(0, 4)]},
            {"$in": [r.choice(WORDS), {"$ifNull": ["$tags", []]}]},
            {"$cond": [{"$eq": [{"$ifNull": ["$k", -1]}, 1]}, "one", "other"]},
            {"$cond": {"if": {"$or": [{"$eq": [{"$ifNull": ["$k", -1]}, 0]}, {"$eq": [{"$ifNull": ["$k", -1]}, 2]}]},
                       "then": 1, "else": 0}},
            {"$ifNull": ["$s", "none"]},
            {"$arrayElemAt": [{"$ifNull": ["$tags", ["-"]]}, r.choice([0, -1])]},
            {"$and": [{"$eq": [{"$ifNull": ["$k", -1]}, 1]}, {"$in": ["x", {"$ifNull": ["$tags", []]}]}]},
            {"k2": {"$ifNull": ["$k", -1]}, "lit": "x"},
        ]
        return r.choice(choices)

    def pipeline(self, lookup_from):
        stages = []
        for _ in range(self.r.randint(1, 4)):
            stages.append(self.stage(lookup_from))
            if "$group" in stages[-1]:
                # Groups come out in no guaranteed order.
                stages.append({"$sort": {"_id": 1}})
        return stages


def engine(collections):
    db = mongomock.MongoClient().db
    for name, docs in collections.items():
        if docs:
            db[name].insert_many(copy.deepcopy(docs))
    return db


def stored(db, name):
    return list(db[name].find({}, sort=[("_id", 1)]))


def by_id(docs):
    return sorted(docs, key=lambda d: d["_id"])


@pytest.fixture(scope="module")
def reg():
    return varnel_py.Registry()


@pytest.mark.parametrize("seed", SEEDS)
def test_find_and_count(reg, seed):
    g = Gen(seed)
    docs = g.docs()
    db = engine({"c": docs})
    for _ in range(CASES_PER_SEED * 2):
        f = g.filter()
        ours = reg.local_eval({"c": docs}, {"kind": "find", "collection": "c", "filter": f})["result"]
        assert ours == list(db.c.find(f)), f
        count = reg.local_eval({"c": docs}, {"kind": "countDocuments", "collection": "c", "filter": f})["result"]
        assert count == db.c.count_documents(f), f


@pytest.mark.parametrize("seed", SEEDS)
def test_find_with_projection(reg, seed):
    g = Gen(seed)
    docs = g.docs()
    db = engine({"c": docs})
    for _ in range(CASES_PER_SEED):
        f = g.filter()
        projection = g.stage("c")
        while "$project" not in projection:
            projection = g.stage("c")
        fields = projection["$project"]
        ours = reg.local_eval({"c": docs}, {"kind": "find", "collection": "c", "filter": f,
                                            "projection": fields})["result"]
        assert ours == list(db.c.find(f, fields)), (f, fields)


@pytest.mark.parametrize("seed", SEEDS)
def test_update_many_delete_many(reg, seed):
    g = Gen(seed)
    for _ in range(CASES_PER_SEED):
        docs = g.docs(15)
        f, u = g.filter(), g.update()
        db = engine({"c": docs})
        env = reg.local_eval({"c": docs}, {"kind": "updateMany", "collection": "c", "filter": f, "update": u})
        expected = db.c.update_many(f, u)
        assert env["result"] == {"modifiedCount": expected.modified_count}, (f, u)
        assert by_id(env["collections"]["c"]) == stored(db, "c"), (f, u)
        db = engine({"c": docs})
        env = reg.local_eval({"c": docs}, {"kind": "deleteMany", "collection": "c", "filter": f})
        assert env["result"] == {"deletedCount": db.c.delete_many(f).deleted_count}, f
        assert by_id(env["collections"]["c"]) == stored(db, "c"), f


@pytest.mark.parametrize("seed", SEEDS)
def test_find_one_and_update_with_upsert(reg, seed):
    g = Gen(seed)
    r = g.r
    for _ in range(CASES_PER_SEED):
        docs = g.docs(10)
        # Equality conditions seed an upserted document.
        f = r.choice([{"_id": r.randint(5, 14)}, {"_id": r.randint(20, 30), "s": {"$eq": r.choice(WORDS)}},
                      {"k": r.randint(0, 6), "_id": 40}, g.filter()])
        u = g.update()
        if r.random() < 0.5:
            u["$setOnInsert"] = {"created": 1}
        before = r.random() < 0.5
        upsert = r.random() < 0.7 and "_id" in f
        db = engine({"c": docs})
        env = reg.local_eval({"c": docs}, {"kind": "findOneAndUpdate", "collection": "c", "filter": f, "update": u,
                                           "options": {"upsert": upsert,
                                                       "returnDocument": "before" if before else "after"}})
        expected = db.c.find_one_and_update(f, u, upsert=upsert,
                                            return_document=not before)
        assert env["result"] == expected, (f, u)
        assert by_id(env["collections"]["c"]) == stored(db, "c"), (f, u)


@pytest.mark.parametrize("seed", SEEDS)
def test_aggregate(reg, seed):
    g = Gen(seed)
    docs = g.docs()
    others = g.docs(12, start=100)
    db = engine({"c": docs, "o": others})
    for _ in range(CASES_PER_SEED):
        pipeline = g.pipeline("o")
        ours = reg.local_eval({"c": docs, "o": others},
                              {"kind": "aggregate", "collection": "c", "pipeline": pipeline})["result"]
        theirs = list(db.c.aggregate(copy.deepcopy(pipeline)))
        assert ours == theirs, pipeline


# Where the local evaluator deliberately differs from the engine: each row
# holds the collection, the command, our result and the engine's.
DIFFERENCES = [
    pytest.param([{"_id": 1}, {"_id": 2, "a": None}], {"kind": "find", "filter": {"a": None}},
                 [{"_id": 2, "a": None}], [{"_id": 1}, {"_id": 2, "a": None}],
                 id="a literal null does not match a missing field"),
    pytest.param([{"_id": 1, "n": "9"}], {"kind": "find", "filter": {"n": {"$gt": 5}}},
                 [{"_id": 1, "n": "9"}], [],
                 id="range operators compare across types by type rank"),
    pytest.param([{"_id": 1, "t": [3, 1]}, {"_id": 2, "t": [2]}],
                 {"kind": "aggregate", "pipeline": [{"$sort": {"t": -1}}]},
                 [{"_id": 2, "t": [2]}, {"_id": 1, "t": [3, 1]}], [{"_id": 1, "t": [3, 1]}, {"_id": 2, "t": [2]}],
                 id="arrays sort by their smallest element in both directions"),
    pytest.param([{"_id": 1, "t": None}],
                 {"kind": "aggregate", "pipeline": [{"$unwind": {"path": "$t", "preserveNullAndEmptyArrays": True}}]},
                 [{"_id": 1}], [{"_id": 1, "t": None}],
                 id="unwind keeping a null removes the field"),
    pytest.param([{"_id": 1, "a": {"c": 1}}], {"kind": "find", "projection": {"a.b": 1}},
                 [{"_id": 1}], [{"_id": 1, "a": {}}],
                 id="an inclusion that finds nothing leaves no empty object"),
    pytest.param([{"_id": 1, "a": [[{"b": 1}]]}], {"kind": "find", "filter": {"a.b": 1}},
                 [{"_id": 1, "a": [[{"b": 1}]]}], [],
                 id="filter paths enter nested arrays"),
    pytest.param([{"_id": 1, "a": [{"b": 1, "c": 2}]}],
                 {"kind": "updateMany", "filter": {}, "update": {"$unset": {"a.b": ""}}},
                 {"modifiedCount": 1}, {"modifiedCount": 0},
                 id="unset enters arrays and removes from every element"),
    pytest.param([{"_id": 1, "a": [{"q": 2}, {"q": 7}]}], {"kind": "find", "filter": {"a.q": {"$gte": 5, "$lt": 7}}},
                 [{"_id": 1, "a": [{"q": 2}, {"q": 7}]}], [],
                 id="conditions on a path through an array may hold for different elements"),
    pytest.param([{"_id": 1, "t": [{"v": 2}, {"w": 1}, {"v": 5}]}],
                 {"kind": "aggregate", "pipeline": [{"$project": {"_id": 0, "s": {"$sum": "$t.v"}, "v": "$t.v"}}]},
                 [{"s": 7, "v": [2, 5]}], [{}],
                 id="expression field references enter arrays"),
    pytest.param([], {"kind": "aggregate", "pipeline": [{"$group": {"_id": None, "n": {"$sum": 1}}}]},
                 [], [{"_id": None, "n": 0}],
                 id="a group stage over no rows yields no group"),
    pytest.param([{"_id": 1}], {"kind": "aggregate", "pipeline": [{"$project": {"_id": 0, "o": {"k": "$k"}}}]},
                 [{"o": {"k": None}}], [{"o": {}}],
                 id="a missing field reference gives null inside an object expression"),
    pytest.param([{"_id": 1}], {"kind": "aggregate", "pipeline": [{"$addFields": {"e": {"$arrayElemAt": [[1], 3]}}}]},
                 [{"_id": 1, "e": None}], [{"_id": 1}],
                 id="an index outside the array gives null"),
    pytest.param([{"_id": 1, "k": 1}], {"kind": "find", "filter": {"k": True}},
                 [], [{"_id": 1, "k": 1}],
                 id="booleans never equal numbers (the engine takes True for 1)"),
]


@pytest.mark.parametrize("docs, command, ours, theirs", DIFFERENCES)
def test_recorded_differences(reg, docs, command, ours, theirs):
    command = {"collection": "c", **command}
    assert reg.local_eval({"c": docs}, command)["result"] == ours
    db = engine({"c": docs})
    kind = command["kind"]
    if kind == "find":
        got = list(db.c.find(command.get("filter", {}), command.get("projection")))
    elif kind == "aggregate":
        got = list(db.c.aggregate(command["pipeline"]))
    else:
        got = {"modifiedCount": db.c.update_many(command["filter"], command["update"]).modified_count}
    assert got == theirs


def test_writes_through_arrays_are_refused_where_the_engine_writes(reg):
    docs = [{"_id": 1, "tags": ["a", "b"]}]
    db = engine({"c": docs})
    db.c.update_many({}, {"$set": {"tags.0": "x"}})
    assert stored(db, "c") == [{"_id": 1, "tags": ["x", "b"]}]
    with pytest.raises(RuntimeError, match="拒绝静默覆盖已有数据"):
        reg.local_eval({"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {},
                                     "update": {"$set": {"tags.0": "x"}}})
