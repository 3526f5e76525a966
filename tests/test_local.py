import math

import pytest


def find(coll="c", **kw):
    return {"kind": "find", "collection": coll, **kw}


def test_envelope_keys_and_sorted_documents(reg):
    env = reg.local_eval({"c": [{"b": 1, "a": 2, "_id": 1}]}, find())
    assert list(env) == ["changed", "collections", "result"]
    assert env["changed"] == []
    assert list(env["result"][0]) == ["_id", "a", "b"]


def test_write_returns_the_new_collection_and_keeps_the_others(reg):
    others = [{"x": 1}]
    given = {"c": [{"_id": 1}], "o": others}
    env = reg.local_eval(given, {"kind": "insertOne", "collection": "c", "doc": {"_id": 2, "b": [1]}})
    assert env == {"changed": ["c"], "collections": {"c": [{"_id": 1}, {"_id": 2, "b": [1]}], "o": others},
                   "result": {"_id": 2, "b": [1]}}
    assert given == {"c": [{"_id": 1}], "o": others}
    assert list(env["collections"]) == ["c", "o"]


@pytest.mark.parametrize("given, returned", [
    ({"c": ({"a": 1},)}, {"c": [{"a": 1}]}),
    ({"c": [{"a": float("nan")}]}, {"c": [{"a": None}]}),
    ({"c": [{"b": 1, "a": 2}]}, {"c": [{"a": 2, "b": 1}]}),
    ({"c": [{1: "x"}]}, {"c": [{"1": "x"}]}),
    ({"c": [{"a": 2**64}]}, {"c": [{"a": float(2**64)}]}),
    ({"c": [True, 2**63, -1, 1.5, "s", None]}, {"c": [True, 2**63, -1, 1.5, "s", None]}),
])
def test_read_returns_the_collections_as_converted(reg, given, returned):
    env = reg.local_eval(given, {"kind": "countDocuments", "collection": "x"})
    assert env["collections"] == returned
    for name, rows in env["collections"].items():
        assert type(rows) is list
        if rows is given[name]:
            continue  # the caller's own list, which converts without loss
        for doc in rows:
            if isinstance(doc, dict):
                assert list(doc) == sorted(doc)


def test_errors_surface_with_code_other(reg):
    with pytest.raises(RuntimeError) as e:
        reg.local_eval({"c": 5}, find())
    assert str(e.value) == '集合 "c" 必须是文档数组，收到 number'
    assert e.value.code == "other"
    with pytest.raises(RuntimeError, match="未支持的命令: update"):
        reg.local_eval({}, {"kind": "update", "collection": "c"})


def test_argument_errors(reg):
    with pytest.raises(TypeError):
        reg.local_eval({})
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.local_eval({"c": [{"a": {1, 2}}]}, find())
    env = reg.local_eval(collections={}, command=find())
    assert env["result"] == []


def test_a_failed_write_changes_nothing(reg):
    given = {"c": [{"_id": 1, "tags": ["a"]}, {"_id": 2, "n": 1}]}
    snapshot = {"c": [{"_id": 1, "tags": ["a"]}, {"_id": 2, "n": 1}]}
    for update in ({"$set": {"tags.0": "x"}}, {"$set": {"": 5}}, {"$inc": {"n": 1, "tags": 1}},
                   {"$set": {"n": 2}, "$push": {"tags": 1}}):
        with pytest.raises(RuntimeError):
            reg.local_eval(given, {"kind": "updateMany", "collection": "c", "filter": {}, "update": update})
        assert given == snapshot


@pytest.mark.parametrize("kind, filter, update, message", [
    ("updateMany", {"n": 1}, {"$set": {"_id": 1.0}}, "updateMany: _id 冲突（1.0）"),
    ("updateMany", {}, {"$set": {"_id": "x"}}, 'updateMany: _id 冲突（"x"）'),
    ("findOneAndUpdate", {"_id": 1}, {"$inc": {"_id": 1}}, "findOneAndUpdate: _id 冲突（2）"),
])
def test_an_update_never_gives_two_documents_one_id(reg, kind, filter, update, message):
    given = {"c": [{"_id": 1, "n": 0, "tags": ["a"]}, {"_id": 2, "n": 1}]}
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(given, {"kind": kind, "collection": "c", "filter": filter, "update": update})
    assert str(e.value) == message
    assert given == {"c": [{"_id": 1, "n": 0, "tags": ["a"]}, {"_id": 2, "n": 1}]}
    # A new id that no other document holds is written.
    env = reg.local_eval(given, {"kind": kind, "collection": "c", "filter": {"_id": 2}, "update": {"$inc": {"_id": 1}}})
    assert env["collections"]["c"] == [{"_id": 1, "n": 0, "tags": ["a"]}, {"_id": 3, "n": 1}]


@pytest.mark.parametrize("command, message", [
    ({"kind": "find", "limit": 1}, "find 命令不支持 limit："),
    ({"kind": "findOne", "sort": {"n": -1}}, "findOne 命令不支持 sort："),
    ({"kind": "aggregate", "pipeline": [{"$project": {"all": "$$ROOT"}}]}, "不支持的系统变量 $$ROOT（"),
    ({"kind": "updateMany", "filter": {}, "update": {"$unset": {"_id": 1}}}, "$unset 不能移除 _id（"),
])
def test_what_would_be_read_otherwise_than_written_is_refused(reg, command, message):
    # Each would answer something else than asked: every match unpaged, a
    # null document, documents without identity.
    given = {"c": [{"_id": 1, "n": 0}, {"_id": 2, "n": 1}]}
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(given, {"collection": "c", **command})
    assert str(e.value).startswith(message)
    assert given == {"c": [{"_id": 1, "n": 0}, {"_id": 2, "n": 1}]}


def test_relation_predicates_in_a_write_pre_command(reg):
    collections = {
        "users": [{"_id": "u1"}, {"_id": "u2"}],
        "posts": [{"_id": "p1", "authorId": "u1", "status": "open"}],
    }
    lookup = {"$lookup": {"as": "__rp0__posts", "from": "posts",
                          "let": {"rel__id": {"$ifNull": ["$_id", None]}},
                          "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}},
                                                            {"status": "open"}]}},
                                       {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
                                       {"$match": {"n": {"$gt": 0}}}]}}
    for exists, ids in ((True, ["u1"]), (False, ["u2"])):
        pre = {"kind": "aggregate", "collection": "users",
               "pipeline": [lookup, {"$match": {"__rp0__posts.0": {"$exists": exists}}}, {"$project": {"_id": 1}}]}
        assert [d["_id"] for d in reg.local_eval(collections, pre)["result"]] == ids


def nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = {"$and": [value]}
    return value


def test_deep_and_huge_input_gives_errors_or_results(reg):
    with pytest.raises(TypeError, match="嵌套深度"):
        reg.local_eval({}, find(filter=nested(100_000, {"a": 1})))
    deep_doc = []
    for _ in range(100_000):
        deep_doc = [deep_doc]
    with pytest.raises(TypeError, match="嵌套深度"):
        reg.local_eval({"c": [{"a": deep_doc}]}, find())
    with pytest.raises(TypeError, match="嵌套深度"):
        reg.local_eval({}, {"kind": "aggregate", "collection": "c", "pipeline": [{"$match": nested(100_000, {})}]})
    # Just inside the depth bound: evaluated, not refused.
    env = reg.local_eval({"c": [{"a": 1}]}, find(filter=nested(200, {"a": 1})))
    assert env["result"] == [{"a": 1}]
    members = list(range(1_000_000))
    docs = [{"_id": i, "n": i * 3} for i in range(20_000)]
    env = reg.local_eval({"c": docs}, {"kind": "countDocuments", "collection": "c", "filter": {"n": {"$in": members}}})
    assert env["result"] == len(docs)
    # As many rows as one stage may make (MAX_LOCAL_STAGE_DOCS), then one more.
    unwind_sum = {"kind": "aggregate", "collection": "c",
                  "pipeline": [{"$unwind": {"path": "$tags"}}, {"$group": {"_id": None, "s": {"$sum": "$tags"}}}]}
    env = reg.local_eval({"c": [{"tags": list(range(100_000))}]}, unwind_sum)
    assert env["result"] == [{"_id": None, "s": sum(range(100_000))}]
    with pytest.raises(RuntimeError, match=r"聚合阶段 \$unwind 产生的文档数超过护栏 MAX_LOCAL_STAGE_DOCS=100000"):
        reg.local_eval({"c": [{"tags": list(range(100_001))}]}, unwind_sum)


def test_joins_that_multiply_rows_are_refused_by_the_stage_guard(reg):
    join = {"$lookup": {"from": "c", "localField": "k", "foreignField": "k", "as": "j"}}
    unwind = {"$unwind": {"path": "$j"}}
    guard = r"聚合阶段 \$lookup 产生的文档数超过护栏 MAX_LOCAL_STAGE_DOCS=100000"
    for n, pipeline in [(100, [join, unwind, join, unwind, join]), (1000, [join, unwind])]:
        docs = [{"_id": i, "k": 1} for i in range(n)]
        with pytest.raises(RuntimeError, match=guard):
            reg.local_eval({"c": docs}, {"kind": "aggregate", "collection": "c", "pipeline": pipeline})


@pytest.mark.parametrize("docs, command, message", [
    ([{"a": 1}], {"kind": "updateMany", "filter": {}, "update": {"$set": {"b." * 200_000 + "b": 1}}},
     "会使文档嵌套超过上限 512 层"),
    ([{"a": 1}], {"kind": "updateMany", "filter": {}, "update": {"$unset": {"b." * 200_000 + "b": 1}, "$set": {"": 1}}},
     "写入路径不能为空"),
    ([], {"kind": "findOneAndUpdate", "filter": {}, "update": {"$set": {"b." * 200_000 + "b": 1}},
          "options": {"upsert": True}}, "会使文档嵌套超过上限 512 层"),
    ([{"a": 1}], {"kind": "find", "projection": {"b." * 2_000_000 + "b": 1}}, "的段数超过上限 512"),
    ([{"a": 1}], {"kind": "aggregate", "pipeline": [{"$addFields": {"b." * 200_000 + "b": 1}}]},
     "会使文档嵌套超过上限 512 层"),
    ([{"a": 1}], {"kind": "aggregate", "pipeline": [{"$replaceRoot": {"newRoot": {"r": "$"}}}] * 1000},
     "文档嵌套超过上限 512 层"),
])
def test_paths_and_stages_that_nest_too_deep_are_refused(reg, docs, command, message):
    given = {"c": docs}
    with pytest.raises(RuntimeError, match=message):
        reg.local_eval(given, {"collection": "c", **command})
    assert given == {"c": docs}


def test_pathological_regex_finishes(reg):
    env = reg.local_eval({"c": [{"s": "a" * 200_000}]}, find(filter={"s": {"$regex": "^(a+)+$b"}}))
    assert env["result"] == []
    with pytest.raises(RuntimeError, match=r"^\$regex 模式非法: \(a（"):
        reg.local_eval({"c": [{"s": "a"}]}, find(filter={"s": {"$regex": "(a"}}))


def test_numbers_keep_their_kinds(reg):
    docs = [{"_id": 1, "n": 2**63 + 5, "f": 0.5, "i": -7}]
    env = reg.local_eval({"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {},
                                       "update": {"$inc": {"i": 1, "f": 0.25}}})
    doc = env["collections"]["c"][0]
    assert doc == {"_id": 1, "n": 2**63 + 5, "f": 0.75, "i": -6}
    assert type(doc["i"]) is int and type(doc["f"]) is float
    env = reg.local_eval({"c": [{"x": 1.5}, {"x": 1.5}]}, {"kind": "aggregate", "collection": "c",
                                                         "pipeline": [{"$group": {"_id": None, "s": {"$sum": "$x"}}}]})
    assert env["result"] == [{"_id": None, "s": 3}] and type(env["result"][0]["s"]) is int
    assert not math.isnan(env["result"][0]["s"])


BIG = 2**62


@pytest.mark.parametrize("docs, command, result", [
    ([{"_id": BIG}, {"_id": BIG + 1}], find(filter={"_id": BIG + 1}), [{"_id": BIG + 1}]),
    ([{"_id": BIG}, {"_id": BIG + 1}], find(filter={"_id": {"$in": [BIG + 1]}}), [{"_id": BIG + 1}]),
    ([{"_id": BIG}, {"_id": BIG + 1}], find(filter={"_id": {"$gt": float(BIG)}}), [{"_id": BIG + 1}]),
    ([{"k": 2**63}, {"k": 2**63 + 1}, {"k": float(2**63)}],
     {"kind": "aggregate", "collection": "c",
      "pipeline": [{"$group": {"_id": "$k", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]},
     [{"_id": 2**63, "n": 2}, {"_id": 2**63 + 1, "n": 1}]),
    ([{"k": BIG + 1}, {"k": BIG}, {"k": BIG + 2}],
     {"kind": "aggregate", "collection": "c", "pipeline": [{"$sort": {"k": 1}}]},
     [{"k": BIG}, {"k": BIG + 1}, {"k": BIG + 2}]),
    ([{"_id": 1, "r": BIG + 1}],
     {"kind": "aggregate", "collection": "c", "pipeline": [
         {"$lookup": {"from": "o", "localField": "r", "foreignField": "_id", "as": "o"}}]},
     [{"_id": 1, "r": BIG + 1, "o": [{"_id": BIG + 1}]}]),
], ids=["equality", "$in", "against a double", "group", "sort", "lookup"])
def test_integers_past_2_53_compare_exactly(reg, docs, command, result):
    env = reg.local_eval({"c": docs, "o": [{"_id": BIG}, {"_id": BIG + 1}]}, command)
    assert env["result"] == result


def test_ids_past_2_53_do_not_conflict_with_their_neighbours(reg):
    for command in ({"kind": "insertOne", "collection": "c", "doc": {"_id": BIG + 1}},
                    {"kind": "insertMany", "collection": "c", "docs": [{"_id": BIG + 1}, {"_id": BIG + 2}]},
                    {"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": BIG + 1},
                     "update": {"$set": {"a": 1}}, "options": {"upsert": True}}):
        env = reg.local_eval({"c": [{"_id": BIG}]}, command)
        assert [d["_id"] for d in env["collections"]["c"]][:2] == [BIG, BIG + 1]
    with pytest.raises(RuntimeError, match="_id 冲突"):
        reg.local_eval({"c": [{"_id": BIG}]}, {"kind": "insertOne", "collection": "c",
                                                   "doc": {"_id": float(BIG)}})


@pytest.mark.parametrize("value, delta, after", [
    (2**63 + 5, -(2**63), 5),
    (2**63 - 1, 1, 2**63),
    (2**64 - 1, -(2**63), 2**63 - 1),
])
def test_inc_is_exact_and_counted(reg, value, delta, after):
    env = reg.local_eval({"c": [{"t": value}]}, {"kind": "updateMany", "collection": "c", "filter": {},
                                                 "update": {"$inc": {"t": delta}}})
    assert env["result"] == {"modifiedCount": 1}
    doc = env["collections"]["c"][0]
    assert doc["t"] == after and type(doc["t"]) is int


@pytest.mark.parametrize("value, delta", [(2**64 - 1, 1), (-(2**63), -1), (1e308, 1e308)])
def test_inc_past_the_number_ranges_is_refused(reg, value, delta):
    given = {"c": [{"t": value}]}
    with pytest.raises(RuntimeError, match='^\\$inc 字段 "t" 的结果 .* 超出'):
        reg.local_eval(given, {"kind": "updateMany", "collection": "c", "filter": {},
                               "update": {"$inc": {"t": delta}}})
    assert given == {"c": [{"t": value}]}
