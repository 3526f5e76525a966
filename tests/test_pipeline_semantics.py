"""The pipelines build_pipeline returns, run over a small store, give the
documents the query means.

Each query runs on two engines: an independent MongoDB-semantics engine
(mongomock) and the local evaluator (Registry.local_eval); both must give
the expected documents. mongomock 4.1 implements neither "$lookup" with
"let"/"pipeline" nor "$isArray", so the correlated lookups are run by a
small driver here: it binds the lookup's variables for each document, turns
the join condition on them into the equivalent equality filter and runs the
rest of the sub-pipeline (filters, row limits, grouping, having, ordering,
paging, projection and the nested lookups) on mongomock. Every other stage
runs on mongomock as it is. The exact stage shapes are checked by the core
tests."""

import copy
import itertools

import mongomock
import pytest

import varnel_py

MODELS = [
    {"name": "User", "collection": "users", "read": ["creator", "staff"],
     "fields": {"name": "string", "age": "int", "status": "string", "friendIds": "array",
                "address": {"type": "object", "fields": {"city": "string", "zip": "string"}}},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                   "friends": {"model": "User", "localField": "friendIds", "foreignField": "_id"},
                   "orders": {"model": "Order", "foreignField": "customerId"}},
     "computes": {"postCount": {"agg": {"$count": "posts"}},
                  "totalLikes": {"agg": {"$sum": "posts.likes"}},
                  "bestLikes": {"agg": {"$max": "posts.likes"}}}},
    {"name": "Post", "collection": "posts",
     "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string"},
     "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "foreignField": "postId"}}},
    {"name": "Comment", "collection": "comments",
     "fields": {"text": "string", "postId": "string", "score": "int"},
     "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}},
    {"name": "Order", "collection": "orders",
     "fields": {"status": "string", "customerId": "string"},
     "relations": {"lines": {"model": "Line", "foreignField": "orderId"},
                   "customer": {"model": "User", "type": "one", "localField": "customerId", "foreignField": "_id"}}},
    {"name": "Line", "collection": "lines",
     "fields": {"orderId": "string", "qty": "int", "price": "int", "status": "string"}},
]

DATA = {
    "users": [
        {"_id": "u1", "name": "alice", "age": 30, "status": "active", "address": {"city": "Oslo", "zip": "01"},
         "createdBy": "u1"},
        {"_id": "u2", "name": "bob", "age": 25, "status": "inactive", "address": {"city": "Rome", "zip": "02"},
         "createdBy": "u2"},
        {"_id": "u3", "name": "carol", "age": 41, "status": "active", "friendIds": ["u1", "u2"],
         "address": {"city": "Oslo", "zip": "03"}, "createdBy": "u1"},
    ],
    "posts": [
        {"_id": "p1", "title": "A", "likes": 10, "status": "open", "authorId": "u1"},
        {"_id": "p2", "title": "B", "likes": 3, "status": "closed", "authorId": "u1"},
        {"_id": "p3", "title": "C", "likes": 7, "status": "open", "authorId": "u2"},
        {"_id": "p4", "title": "D", "likes": 1, "status": "open", "authorId": "u9"},
    ],
    "comments": [
        {"_id": "c1", "text": "x", "postId": "p1", "score": 5},
        {"_id": "c2", "text": "y", "postId": "p1", "score": 1},
        {"_id": "c3", "text": "x", "postId": "p3", "score": 2},
    ],
    "orders": [
        {"_id": "o1", "status": "paid", "customerId": "u1"},
        {"_id": "o2", "status": "paid", "customerId": "u2"},
        {"_id": "o3", "status": "open", "customerId": "u1"},
    ],
    "lines": [
        {"_id": "l1", "orderId": "o1", "qty": 2, "price": 5, "status": "ok"},
        {"_id": "l2", "orderId": "o1", "qty": 1, "price": 20, "status": "refunded"},
        {"_id": "l3", "orderId": "o2", "qty": 3, "price": 1, "status": "ok"},
    ],
}


@pytest.fixture(scope="module")
def store():
    reg = varnel_py.Registry()
    for model in MODELS:
        reg.register(model)
    return reg


@pytest.fixture(scope="module")
def db():
    database = mongomock.MongoClient().db
    for name, docs in DATA.items():
        database[name].insert_many(copy.deepcopy(docs))
    return database


# --- the lookup driver for mongomock ------------------------------------------------

_tmp = itertools.count()


def _get(doc, path):
    for part in path.split("."):
        if not isinstance(doc, dict) or part not in doc:
            return None
        doc = doc[part]
    return doc


def _let_value(expr, doc):
    """The join variable forms the builder emits."""
    if isinstance(expr, str) and expr.startswith("$"):
        return _get(doc, expr[1:])
    if "$ifNull" in expr:
        value = _get(doc, expr["$ifNull"][0][1:])
        return expr["$ifNull"][1] if value is None else value
    if "$cond" in expr:
        test, then, otherwise = expr["$cond"]
        value = _get(doc, test["$isArray"][1:])
        return value if isinstance(value, list) else otherwise
    raise AssertionError(f"unexpected let expression {expr}")


def _bind(value, variables):
    """The sub-pipeline with each join on a bound variable turned into an
    equality filter; nested lookups bind their own variables later."""
    if isinstance(value, list):
        return [_bind(v, variables) for v in value]
    if not isinstance(value, dict):
        return value
    expr = value.get("$expr")
    if len(value) == 1 and isinstance(expr, dict) and len(expr) == 1:
        (op, (field, var)), = expr.items()
        bound = variables[var[2:]]
        assert field.startswith("$") and op in ("$eq", "$in")
        if op == "$in":
            return {field[1:]: {"$in": bound}}
        return {field[1:]: bound} if bound is not None else {field[1:]: {"$type": "null"}}
    return {k: (v if k == "$lookup" else _bind(v, variables)) for k, v in value.items()}


def _plain(db, docs, stages):
    if not stages:
        return docs
    coll = db[f"__tmp{next(_tmp)}"]
    given = [dict(d, _id=d["_id"]) if "_id" in d else dict(d, _id=f"__none{i}") for i, d in enumerate(docs)]
    if given:
        coll.insert_many(copy.deepcopy(given))
    out = list(coll.aggregate(stages))
    coll.drop()
    for d in out:
        if isinstance(d.get("_id"), str) and d["_id"].startswith("__none"):
            del d["_id"]
    return out


def _is_correlated(stage):
    return "$lookup" in stage and "let" in stage["$lookup"]


def mongomock_run(db, collection, stages):
    docs = list(db[collection].find())
    i = 0
    while i < len(stages):
        j = i
        while j < len(stages) and not _is_correlated(stages[j]):
            j += 1
        docs = _plain(db, docs, stages[i:j])
        if j < len(stages):
            lookup = stages[j]["$lookup"]
            for d in docs:
                variables = {k: _let_value(v, d) for k, v in lookup["let"].items()}
                d[lookup["as"]] = mongomock_run(db, lookup["from"], _bind(lookup["pipeline"], variables))
            j += 1
        i = j
    return docs


# --- running a query ----------------------------------------------------------------

def run_both(store, db, gql, params=None, ctx=None):
    out = store.build_pipeline(gql, params, ctx)
    stages = list(out["pipeline"])
    if out["projection"] is not None and not any("$group" in s for s in stages):
        stages.append({"$project": out["projection"]})
    collection = next(m["collection"] for m in MODELS if m["name"] == out["ast"]["model"])
    local = store.local_eval(DATA, {"kind": "aggregate", "collection": collection, "pipeline": stages})["result"]
    mock = mongomock_run(db, collection, stages)
    return local, mock


def nest(doc):
    """A grouped query projects a dotted key ("address.city": "$_id.address.city");
    MongoDB stores it nested, both engines here as one flat key. Compared nested."""
    out = {}
    for key, value in doc.items():
        *parents, last = key.split(".")
        at = out
        for p in parents:
            at = at.setdefault(p, {})
        at[last] = value
    return out


def check(store, db, gql, params, expected, ctx=None):
    local, mock = run_both(store, db, gql, params, ctx)
    assert [nest(d) for d in mock] == expected, "mongomock"
    assert [nest(d) for d in local] == expected, "local_eval"


def ids(docs):
    return [d["_id"] for d in docs]


# --- queries ------------------------------------------------------------------------

def test_plain_fields_with_condition_ordering_and_paging(store, db):
    check(store, db, "User(condition: @c, sort: @s, skip: @k, limit: @l) { name address { city } }",
          {"c": {"status": "active"}, "s": {"age": -1}, "k": 1, "l": 5},
          [{"_id": "u1", "name": "alice", "address": {"city": "Oslo"}}])


def test_nested_relations_with_paging_per_relation(store, db):
    params = {"s": {"name": 1}, "ps": {"likes": -1}, "pl": 1, "cs": {"score": 1}, "cl": 1}
    check(store, db,
          "User(sort: @s) { name posts(sort: @ps, limit: @pl) { title comments(sort: @cs, limit: @cl) { text } "
          "author { name } } }",
          params,
          [{"_id": "u1", "name": "alice", "posts": [
              {"_id": "p1", "title": "A", "author": {"_id": "u1", "name": "alice"},
               "comments": [{"_id": "c2", "text": "y"}]}]},
           {"_id": "u2", "name": "bob", "posts": [
               {"_id": "p3", "title": "C", "author": {"_id": "u2", "name": "bob"},
                "comments": [{"_id": "c3", "text": "x"}]}]},
           {"_id": "u3", "name": "carol", "posts": []}])


def test_sort_on_a_nested_relation_field_sees_the_joined_data(store, db):
    # A relation's sort on its own nested relation's field.
    local, mock = run_both(store, db, "Order(condition: @c) { status lines(sort: @s) { qty } customer { name } }",
                           {"c": {"_id": "o1"}, "s": {"qty": -1}})
    assert mock == local
    local, mock = run_both(store, db, "Comment(sort: @s) { text post(sort: @ps) { title author { name } } }",
                           {"s": {"_id": 1}, "ps": {"author.name": 1}})
    assert mock == local == [
        {"_id": "c1", "text": "x", "post": {"_id": "p1", "title": "A", "author": {"_id": "u1", "name": "alice"}}},
        {"_id": "c2", "text": "y", "post": {"_id": "p1", "title": "A", "author": {"_id": "u1", "name": "alice"}}},
        {"_id": "c3", "text": "x", "post": {"_id": "p3", "title": "C", "author": {"_id": "u2", "name": "bob"}}},
    ]


def test_array_local_field_joins_each_element(store, db):
    check(store, db, "User(condition: @c) { name friends(sort: @s) { name } }",
          {"c": {"_id": "u3"}, "s": {"name": -1}},
          [{"_id": "u3", "name": "carol", "friends": [{"_id": "u2", "name": "bob"}, {"_id": "u1", "name": "alice"}]}])


@pytest.mark.parametrize("condition, expected", [
    ({"posts": {"$count": {"$gte": 2}}}, ["u1"]),
    ({"posts": {"$sum": {"$of": "likes", "$gt": 5}}}, ["u1", "u2"]),
    ({"posts": {"$filter": {"status": "open"}, "$max": {"$of": "likes", "$lt": 10}}}, ["u2"]),
    ({"posts": {"$exists": False}}, ["u3"]),
    ({"$not": {"posts": {"status": "closed"}}}, ["u2", "u3"]),
    ({"posts": {"agg": {"a": {"$avg": "likes"}, "m": {"$min": "likes"}}, "having": {"a": {"$gt": 6.8}}}}, ["u2"]),
    ({"posts": {"status": "open", "comments.text": "x"}}, ["u1", "u2"]),
    ({"posts": {"status": "open", "comments.score": {"$gte": 3}}}, ["u1"]),
    ({"$or": [{"posts": {"status": "closed"}}, {"orders": {"status": "paid"}}], "age": {"$lt": 40}}, ["u1", "u2"]),
    ({"orders": {"filter": {"status": "paid"}, "agg": {"n": {"$count": "*"}}, "having": {"n": {"$eq": 1}}}},
     ["u1", "u2"]),
])
def test_relation_predicates(store, db, condition, expected):
    local, mock = run_both(store, db, "User(condition: @c, sort: @s) { name }", {"c": condition, "s": {"_id": 1}})
    assert ids(mock) == expected
    assert ids(local) == expected


def test_relation_predicate_with_two_aggregates_on_orders(store, db):
    # Orders with a refunded line, and orders whose lines hold more than two
    # items at a price of at most 5.
    cond = {"lines": {"agg": {"items": {"$sum": "qty"}, "top": {"$max": "price"}},
                      "having": {"items": {"$gt": 2}, "top": {"$lte": 5}}}}
    for condition, expected in (({"lines": {"status": "refunded"}}, ["o1"]),
                                ({"$not": {"lines": {"status": "refunded"}}}, ["o2", "o3"]),
                                (cond, ["o2"])):
        local, mock = run_both(store, db, "Order(condition: @c, sort: @s) { status }",
                               {"c": condition, "s": {"_id": 1}})
        assert ids(mock) == ids(local) == expected


def test_aggregate_computes(store, db):
    check(store, db, "User(sort: @s) { name postCount totalLikes bestLikes }", {"s": {"_id": 1}},
          [{"_id": "u1", "name": "alice", "postCount": 2, "totalLikes": 13, "bestLikes": 10},
           {"_id": "u2", "name": "bob", "postCount": 1, "totalLikes": 7, "bestLikes": 7},
           {"_id": "u3", "name": "carol", "postCount": 0, "totalLikes": None, "bestLikes": None}])


def test_owner_rows_in_lookups(store, db):
    # A creator sees only the users they created, inside lookups too.
    local, mock = run_both(store, db, "Post(condition: @c) { title author { name } }", {"c": {"status": "open"}},
                           {"userId": "u2", "role": "creator"})
    assert mock == local == [
        {"_id": "p1", "title": "A"}, {"_id": "p3", "title": "C", "author": {"_id": "u2", "name": "bob"}},
        {"_id": "p4", "title": "D"}]


def test_grouped_with_having_and_sort(store, db):
    check(store, db, "Post(group: @g, having: @h, sort: @s) { status n total }",
          {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "likes"}, "x": {"$avg": "likes"}}},
           "h": {"n": {"$gte": 1}}, "s": {"total": -1}},
          [{"status": "open", "n": 3, "total": 18}, {"status": "closed", "n": 1, "total": 3}])


def test_grouped_sort_by_an_alias_neither_selected_nor_in_having(store, db):
    # Ordering by "total" needs it computed though only status is selected.
    params = {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "likes"}}}}
    for direction, expected in ((1, ["closed", "open"]), (-1, ["open", "closed"])):
        check(store, db, "Post(group: @g, sort: @s) { status }", dict(params, s={"total": direction}),
              [{"status": s} for s in expected])


def test_grouped_whole_set_and_empty_input(store, db):
    params = {"g": {"agg": {"n": {"$count": "*"}, "m": {"$max": "likes"}}}}
    check(store, db, "Post(group: @g) { n m }", params, [{"n": 4, "m": 10}])
    check(store, db, "Post(group: @g, condition: @c) { n m }", dict(params, c={"likes": {"$gt": 100}}),
          [{"n": 0, "m": None}])


def test_grouped_by_object_path_and_several_keys(store, db):
    check(store, db, "User(group: @g, sort: @s) { address.city status n }",
          {"g": {"by": ["address.city", "status"], "agg": {"n": {"$count": "*"}}}, "s": {"n": -1, "address.city": 1}},
          [{"address": {"city": "Oslo"}, "status": "active", "n": 2},
           {"address": {"city": "Rome"}, "status": "inactive", "n": 1}])


def test_grouped_by_a_to_one_relation_field(store, db):
    check(store, db, "Post(group: @g, sort: @s, condition: @c) { author.name n }",
          {"g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}}, "s": {"n": -1},
           "c": {"authorId": {"$in": ["u1", "u2"]}}},
          [{"author": {"name": "alice"}, "n": 2}, {"author": {"name": "bob"}, "n": 1}])
