"""local_eval converts only the keys a command uses and hands back the
caller's own objects for what the command leaves alone. These tests run
each command twice, on the collections as given and on the same
collections in a dict subclass (which local_eval converts whole, as it
converts any input it cannot take apart), and require the same envelope,
on documents with many keys the commands do not touch."""

import copy
import math
import random

import pytest

import varnel_py
from conftest import is_fatal
from test_local_differential import WORDS, Gen


class Whole(dict):
    """Collections that local_eval converts as a whole."""


def outcome(reg, collections, command):
    try:
        return reg.local_eval(collections, command)
    except Exception as e:  # noqa: BLE001 - compared below
        return type(e), str(e)


def assert_sorted(value):
    """Every dict iterates in ascending key order; no tuples are left."""
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for v in value.values():
            assert_sorted(v)
    elif isinstance(value, (list, tuple)):
        assert type(value) is list
        for v in value:
            assert_sorted(v)


def assert_returned_sorted(env, collections):
    """What a command returns, and what it writes, comes with its keys
    ascending; what it leaves alone may be the caller's own objects, which
    keep their order."""
    assert_sorted(env["result"])
    given = {id(rows) for rows in collections.values()}
    given |= {id(doc) for rows in collections.values() if isinstance(rows, (list, tuple)) for doc in rows}
    for rows in env["collections"].values():
        if id(rows) in given:
            continue
        assert type(rows) is list
        for doc in rows:
            if id(doc) not in given:
                assert_sorted(doc)


def same(reg, collections, command):
    """Runs the command both ways and returns the envelope."""
    snapshot = copy.deepcopy(collections)
    ours = outcome(reg, collections, command)
    whole = outcome(reg, Whole(collections), command)
    assert ours == whole, command
    assert collections == snapshot, command
    if isinstance(ours, dict):
        assert_returned_sorted(ours, collections)
        assert_sorted(whole)
    return ours


def widen(docs, seed):
    """Adds keys that sort before, between and after the generator's own,
    holding values of every kind."""
    r = random.Random(seed)
    out = []
    for d in docs:
        extra = {
            "!first": r.choice([None, True, 1.5, "t"]),
            "aa": {"nested": [1, {"x": r.choice(WORDS)}], "n": r.randint(0, 9)},
            "kk": [r.random(), [2, 3], {"z": None}],
            "zz": "z" * r.randint(0, 20),
            "\u00e9t\u00e9": r.randint(-5, 5),
        }
        out.append({key: (extra | d)[key] for key in sorted(extra | d)})
    return out


def commands(g, r):
    yield {"kind": "find", "collection": "c", "filter": g.filter()}
    yield {"kind": "findOne", "collection": "c", "filter": g.filter()}
    yield {"kind": "countDocuments", "collection": "c", "filter": g.filter()}
    projection = g.stage("o")
    while "$project" not in projection:
        projection = g.stage("o")
    yield {"kind": "find", "collection": "c", "filter": g.filter(), "projection": projection["$project"]}
    yield {"kind": "aggregate", "collection": "c", "pipeline": g.pipeline("o")}
    yield {"kind": "aggregate", "collection": "c",
           "pipeline": [{"$match": g.filter()}, {"$sort": {"k": -1, "_id": 1}}, {"$limit": r.randint(1, 9)}]}
    update = g.update()
    if r.random() < 0.5:
        update.setdefault("$set", {})["aa.n"] = r.randint(0, 9)
    if r.random() < 0.3:
        update["$unset"] = {"aa.nested": "", "zz": ""}
    yield {"kind": "updateMany", "collection": "c", "filter": g.filter(), "update": update}
    yield {"kind": "deleteMany", "collection": "c", "filter": g.filter()}
    yield {"kind": "findOneAndUpdate", "collection": "c", "filter": r.choice([{"_id": r.randint(0, 40)}, g.filter()]),
           "update": g.update(), "options": {"upsert": r.random() < 0.5,
                                             "returnDocument": r.choice(["before", "after"])}}
    yield {"kind": "insertOne", "collection": "c", "doc": {"_id": r.randint(25, 40), "s": "new"}}
    yield {"kind": "insertMany", "collection": "c", "upsertById": r.random() < 0.5,
           "docs": [{"_id": r.randint(0, 40), "n": 1}, {"_id": r.randint(0, 40), "aa": {"n": 2}}]}


def shuffled(value, r):
    """The same value with the keys of every dict in a random order, as
    applications build them."""
    if isinstance(value, dict):
        keys = list(value)
        r.shuffle(keys)
        return {k: shuffled(value[k], r) for k in keys}
    if isinstance(value, list):
        return [shuffled(v, r) for v in value]
    return value


@pytest.mark.parametrize("ordered", [False, True], ids=["sorted keys", "insertion order"])
@pytest.mark.parametrize("seed", range(12))
def test_commands_agree_with_whole_conversion(reg, seed, ordered):
    g = Gen(seed)
    r = random.Random(seed)
    given = {"c": widen(g.docs(), seed), "o": widen(g.docs(12, start=100), seed + 1), "other": [{"b": 1, "a": 2}]}
    if ordered:
        given = shuffled(given, random.Random(seed))
    for _ in range(10):
        for command in commands(g, r):
            same(reg, given, command)


def test_writes_add_change_and_remove_keys_in_order(reg):
    docs = [{"_id": 1, "b": {"c": 1, "e": [1, 2]}, "m": 1, "t": "x"},
            {"_id": 2, "b": 5, "t": "y"}]
    update = {"$set": {"a": 0, "b.d": 2, "n": 3, "u": 4}, "$unset": {"b.c": "", "t": ""}, "$inc": {"m": 1}}
    env = same(reg, {"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {"_id": 1}, "update": update})
    doc = env["collections"]["c"][0]
    assert doc == {"_id": 1, "a": 0, "b": {"d": 2, "e": [1, 2]}, "m": 2, "n": 3, "u": 4}
    assert env["collections"]["c"][1] is docs[1]
    assert doc["b"]["e"] is docs[0]["b"]["e"]  # values the write left alone are not copied
    # A write that cannot go through a scalar fails and changes nothing.
    env = same(reg, {"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {}, "update": {"$set": {"b.d": 1}}})
    assert env[0] is RuntimeError


def test_new_keys_land_in_order_across_documents_of_several_shapes(reg):
    # Documents of one shape share how new keys are placed; the others,
    # and those that already hold a key the write adds, are placed anew.
    docs = [{"_id": 1, "a": 1, "z": 1}, {"_id": 2, "a": 1, "m": 0, "z": 1}, {"_id": 3, "a": 1, "z": 1},
            {"_id": 4, "b": 2}, {"_id": 5, "a": 1, "z": 1}, {"_id": 6, "a": 1, "m": 0, "z": 1},
            {"_id": 7, "a": 1, "z": 1, "zz": {"k": 1}}]
    env = same(reg, {"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {},
                                  "update": {"$set": {"m": 5, "y": 1, "0": 0}, "$unset": {"z": ""}}})
    got = env["collections"]["c"]
    for before, after in zip(docs, got):
        expected = {k: v for k, v in before.items() if k != "z"} | {"m": 5, "y": 1, "0": 0}
        assert after == expected and list(after) == sorted(after)


def test_documents_the_command_leaves_alone_are_the_callers(reg):
    docs = [{"_id": i, "n": i} for i in range(4)]
    env = reg.local_eval({"c": docs}, {"kind": "find", "collection": "c", "filter": {"n": {"$gte": 2}}})
    assert [d is docs[i + 2] for i, d in enumerate(env["result"])] == [True, True]
    assert env["collections"]["c"] is docs
    env = reg.local_eval({"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {"n": 1},
                                       "update": {"$set": {"x": 1}}})
    assert [d is docs[i] for i, d in enumerate(env["collections"]["c"])] == [True, False, True, True]
    assert docs[1] == {"_id": 1, "n": 1}


def test_insertion_ordered_documents_are_read_lazily_and_returned_sorted(reg):
    docs = [{"n": 1, "_id": 1, "b": {"y": 1, "x": [{"q": 1, "p": 2}]}, "t": [1, {"a": 1}]},
            {"_id": 2, "n": 2},
            {"n": 3, "_id": 3}]
    given = {"c": docs, "o": [{"z": 1, "a": 2}]}
    env = reg.local_eval(given, {"kind": "find", "collection": "c", "filter": {"n": {"$gte": 1}}})
    assert env["result"] == docs
    assert_returned_sorted(env, given)
    first, second, third = env["result"]
    assert first is not docs[0] and second is docs[1] and third is not docs[2]
    assert first["t"] is docs[0]["t"]  # what already ascends is shared, not copied
    assert env["collections"]["c"] is docs and env["collections"]["o"] is given["o"]
    # Updated documents come back sorted; the others are the caller's.
    env = reg.local_eval(given, {"kind": "updateMany", "collection": "c", "filter": {"n": {"$lte": 2}},
                                 "update": {"$set": {"b.w": 0, "m": 1}}})
    got = env["collections"]["c"]
    assert got == [{"_id": 1, "b": {"w": 0, "x": [{"p": 2, "q": 1}], "y": 1}, "m": 1, "n": 1, "t": [1, {"a": 1}]},
                   {"_id": 2, "b": {"w": 0}, "m": 1, "n": 2}, docs[2]]
    assert got[2] is docs[2] and env["collections"]["o"] is given["o"]
    assert_returned_sorted(env, given)
    assert docs[0] == {"n": 1, "_id": 1, "b": {"y": 1, "x": [{"q": 1, "p": 2}]}, "t": [1, {"a": 1}]}
    # A document returned as it was before an update, too.
    env = reg.local_eval(given, {"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": 3},
                                 "update": {"$inc": {"n": 1}}, "options": {"returnDocument": "before"}})
    assert env["result"] == docs[2] and list(env["result"]) == ["_id", "n"]
    assert list(env["collections"]["c"][2]) == ["_id", "n"]


class Text(str):
    pass


@pytest.mark.parametrize("docs", [
    [{"b": 1, "a": 2, "_id": 1}, {"a": 1, "_id": 2}],
    [{"_id": 1, "a": (1, 2)}, {"_id": 2, "a": [1]}],
    [{1: "x", "a": 1, "_id": 1}, {"_id": 2, "a": 2}],
    [{"_id": 1, "a": 2**64, "t": float("nan")}, {"_id": 2, "a": 2**63, "t": math.inf}],
    [{"_id": 1, "a": True, Text("s"): Text("v")}, {"_id": 2, "a": 1.5}],
    [{"_id": 1, "a": {"y": 1, "x": 2}}, {"_id": 2, "a": 3}, 7, None, [1]],
    [{"_id": 1, "a": {"x": 1, "y": 2}}, {"_id": 2, "a": {"x": (1,), "y": 2}}, {"_id": 3, "a": {"y": 1, "x": 2}},
     {"_id": 4, "a": {"x": 1, "y": 2**64}}, {"_id": 5, "a": {"x": 1}}],
], ids=["unsorted keys", "tuple", "int key", "big numbers", "str subclass", "nested and not documents",
        "same keys, other values"])
@pytest.mark.parametrize("command", [
    {"kind": "find", "collection": "c", "filter": {"a": {"$exists": True}}},
    {"kind": "find", "collection": "c", "filter": {"1": "x"}},
    {"kind": "aggregate", "collection": "c", "pipeline": [{"$match": {"_id": {"$gte": 1}}}, {"$sort": {"a": -1}}]},
    {"kind": "updateMany", "collection": "c", "filter": {"_id": 1}, "update": {"$set": {"z": 1, "a": 5}}},
    {"kind": "updateMany", "collection": "c", "filter": {"_id": 2}, "update": {"$set": {"0": 1}}},
    {"kind": "deleteMany", "collection": "c", "filter": {"_id": 2}},
    {"kind": "findOneAndUpdate", "collection": "c", "filter": {"_id": 1}, "update": {"$unset": {"a": 1}}},
    {"kind": "insertOne", "collection": "c", "doc": {"_id": 3}},
], ids=["find", "int key read", "sort", "update", "update other", "delete", "find one and update", "insert"])
def test_inputs_that_do_not_convert_exactly(reg, docs, command):
    same(reg, {"c": docs, "o": [(1, 2)]}, command)
    same(reg, {"c": tuple(docs)}, command)


def test_int_key_of_a_document_is_read_as_its_text(reg):
    env = reg.local_eval({"c": [{1: "x", "_id": 1}, {"_id": 2}]}, {"kind": "find", "collection": "c", "filter": {"1": "x"}})
    assert env["result"] == [{"1": "x", "_id": 1}]


def test_conversion_errors_in_unread_keys_are_raised(reg):
    for bad in ({1, 2}, 10**400, "\ud800", b"x"):
        given = {"c": [{"_id": 1, "unread": {"deep": [bad]}}]}
        with pytest.raises((TypeError, UnicodeEncodeError)):
            reg.local_eval(given, {"kind": "countDocuments", "collection": "c", "filter": {"_id": 1}})
        with pytest.raises((TypeError, UnicodeEncodeError)):
            reg.local_eval({"c": [], "other": [{"x": bad}]}, {"kind": "countDocuments", "collection": "c"})
    # Nor does an error of the command met before such a document hide it.
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.local_eval({"c": [{"_id": 1}, {"_id": 2, "x": {1}}]},
                       {"kind": "find", "collection": "c", "filter": {"_id": {"$bad": 1}}})
    # The collections are refused before the command.
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.local_eval({"c": [{"a": {1}}]}, {"kind": 10**400, "collection": "c"})


def test_collections_resized_during_conversion_is_fatal(reg):
    given = {}

    class Key:
        def __str__(self):
            given["added"] = []
            return "k"

    given["c"] = [{Key(): 1}]
    given["d"] = []
    with pytest.raises(BaseException) as e:
        reg.local_eval(given, {"kind": "find", "collection": "c"})
    assert is_fatal(e.value)


def test_a_list_changed_while_converting_stays_consistent(reg):
    docs = []

    class Key:
        def __str__(self):
            docs.clear()
            return "k"

    docs.extend([{"_id": 0}, {Key(): 1}, {"_id": 2}])
    env = reg.local_eval({"c": docs}, {"kind": "updateMany", "collection": "c", "filter": {}, "update": {"$set": {"x": 1}}})
    assert env["collections"]["c"] == [{"_id": 0, "x": 1}, {"k": 1, "x": 1}]
