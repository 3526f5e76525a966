"""Query plans end to end: plan with the registry, run every command with
local_eval over in-memory collections as a Host would (the two-phase
protocol included), finish with prepare_query / strip_query, and check
what each caller gets back."""
import importlib.util
import pathlib

import pytest

import varnel_py

# The Host's substitution of the phase-1 ids, as the round-trip example does it.
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
module_spec = importlib.util.spec_from_file_location("query_round_trip", EXAMPLES / "query_round_trip.py")
round_trip = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(round_trip)
fill_ids = round_trip.fill_ids

SIGNATURES = {
    "plan_query": "($self, gql, params=None, ctx=None, route_override=None)",
    "plan_query_one": "($self, gql, params=None, ctx=None, route_override=None)",
    "plan_query_with_count": "($self, gql, params=None, ctx=None, total=None, route_override=None)",
    "resolve_page": "($self, gql, params=None)",
    "restore_sort_order": "($self, items, ids, sort=None)",
    "sorts_by_relation": "($self, sort=None)",
    "plan_count": "($self, model, filter=None, ctx=None, route_override=None)",
    "plan_exists": "($self, model, condition=None, route_override=None)",
}

OWNER = {"userId": "alice"}
STAFF = {"userId": "bob", "role": "staff"}
SYSTEM = {"internal": True}

USERS = [
    {"_id": "u1", "name": "Ann", "age": 31, "salary": 10, "createdBy": "alice"},
    {"_id": "u2", "name": "Ben", "age": 25, "salary": 20, "createdBy": "bob"},
    {"_id": "u3", "name": "Cid", "age": 42, "salary": 30, "createdBy": "alice"},
    {"_id": "u4", "name": "Dee", "age": 19, "salary": 40, "createdBy": "bob"},
    {"_id": "u5", "name": "Eve", "age": 37, "salary": 50, "createdBy": "carol"},
]
POSTS = [
    {"_id": "p1", "title": "hello", "likes": 3, "authorId": "u1"},
    {"_id": "p2", "title": "again", "likes": 5, "authorId": "u1"},
    {"_id": "p3", "title": "mine", "likes": 1, "authorId": "u2"},
    {"_id": "p4", "title": "deep", "likes": 8, "authorId": "u3"},
    {"_id": "p5", "title": "late", "likes": 2, "authorId": "u5"},
]
COMMENTS = [
    {"_id": "c1", "text": "nice", "postId": "p1"},
    {"_id": "c2", "text": "meh", "postId": "p1"},
    {"_id": "c3", "text": "wow", "postId": "p4"},
]


@pytest.fixture
def store(reg):
    # Users are read by their creator and by staff; the salary by staff only.
    reg.register({"name": "User", "collection": "users", "read": ["creator", "staff"],
                  "fields": {"name": "string", "age": "int", "createdBy": "string",
                             "salary": {"type": "int", "read": ["staff"]}},
                  "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
                  "computes": {"greeting": {"type": "string", "fn": True, "depends": ["name"]},
                               "postCount": {"agg": {"$count": "posts"}},
                               "badge": {"type": "int", "asyncFn": True,
                                         "depends": ["posts { likes }"]}}})
    reg.register({"name": "Post", "collection": "posts",
                  "fields": {"title": "string", "likes": "int", "authorId": "string"},
                  "relations": {"author": {"model": "User", "type": "one",
                                           "localField": "authorId", "foreignField": "_id"},
                                "comments": {"model": "Comment", "foreignField": "postId"}}})
    reg.register({"name": "Comment", "collection": "comments",
                  "fields": {"text": "string", "postId": "string"}})
    reg.set_fn("greeting", lambda doc: "hi " + doc.get("name", "?"))
    return reg


COLLECTIONS = {"users": USERS, "posts": POSTS, "comments": COMMENTS}


def run(reg, command):
    return reg.local_eval(COLLECTIONS, command)["result"]


def execute(reg, plan):
    """The documents of a plan, as they come from the store."""
    if plan["mode"] == "two_phase":
        phase1, phase2 = plan["commands"]
        ids = [doc["_id"] for doc in run(reg, phase1)]
        docs = run(reg, fill_ids(phase2, ids))
        return reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    (command,) = plan["commands"]
    return run(reg, command)


def finish(reg, plan, docs, ctx):
    """The finalize stages, with the asynchronous badge computed here."""
    prepared = reg.prepare_query(plan["postprocess"], docs, ctx)
    docs = prepared["items"]
    if "badge" in prepared["fnRefs"]:
        for doc in docs:
            doc["badge"] = sum(p.get("likes", 0) for p in doc.get("posts", []))
    return reg.strip_query(plan["postprocess"], docs)["items"]


def query(reg, gql, params=None, ctx=None):
    plan = reg.plan_query(gql, params, ctx)
    return finish(reg, plan, execute(reg, plan), ctx)


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(name, signature):
    assert getattr(varnel_py.Registry, name).__text_signature__ == signature


@pytest.mark.parametrize("ctx, ids, salary", [
    (OWNER, ["u1", "u3"], False),
    (STAFF, ["u1", "u2", "u3", "u4", "u5"], True),
    (SYSTEM, ["u1", "u2", "u3", "u4", "u5"], True),
    (None, ["u1", "u2", "u3", "u4", "u5"], True),
])
def test_each_caller_reads_what_it_may(store, ctx, ids, salary):
    docs = query(store, "User(sort: @s) { name salary greeting }", {"s": {"_id": 1}}, ctx)
    assert [d["_id"] for d in docs] == ids
    for doc in docs:
        assert doc["greeting"] == "hi " + doc["name"]
        assert ("salary" in doc) is salary
        # The Host computed the asynchronous badge; what it needed is gone.
        assert set(doc) <= {"_id", "name", "salary", "greeting", "badge"}


def test_async_dependencies_are_fetched_then_stripped(store):
    plan = store.plan_query("User(condition: @c) { name badge }", {"c": {"age": {"$gt": 30}}})
    assert plan["postprocess"]["inject"] == {"inject": {"relations": {"posts": "__all__"}}}
    docs = finish(store, plan, execute(store, plan), None)
    assert {d["_id"]: d["badge"] for d in docs} == {"u1": 8, "u3": 8, "u5": 2}
    assert all("posts" not in d for d in docs)


def test_two_phase_keeps_the_sort_and_the_relations(store):
    plan = store.plan_query("User(sort: @s, limit: @l) { name posts { title comments { text } } }",
                            {"s": {"age": -1}, "l": 3})
    assert plan["mode"] == "two_phase"
    assert plan["sort"] == {"$sort": {"age": -1}}
    docs = finish(store, plan, execute(store, plan), None)
    assert [d["name"] for d in docs] == ["Cid", "Eve", "Ann"]
    assert [p["title"] for p in docs[2]["posts"]] == ["hello", "again"]
    assert sorted(c["text"] for c in docs[2]["posts"][0]["comments"]) == ["meh", "nice"]


@pytest.mark.parametrize("ctx, names", [
    (OWNER, ["Cid"]),  # alice's users only: Ann, Cid
    (STAFF, ["Ben", "Ann"]),
    (SYSTEM, ["Ben", "Ann"]),
    (None, ["Ben", "Ann"]),
])
def test_two_phase_pages_what_each_caller_may_read(store, ctx, names):
    plan = store.plan_query("User(sort: @s, skip: @k, limit: @l) { name posts { title } }",
                            {"s": {"age": 1}, "k": 1, "l": 2}, ctx)
    assert plan["mode"] == "two_phase"
    docs = finish(store, plan, execute(store, plan), ctx)
    assert [d["name"] for d in docs] == names
    titles = {"Ann": ["hello", "again"], "Ben": ["mine"], "Cid": ["deep"]}
    assert all([p["title"] for p in d["posts"]] == titles[d["name"]] for d in docs)


def test_to_one_relation_and_owner_filter_on_the_related_model(store):
    docs = query(store, "Post(sort: @s) { title author { name } }", {"s": {"_id": 1}}, OWNER)
    # Posts are open to all; the authors only to their creator.
    authors = {d["_id"]: (d.get("author") or {}).get("name") for d in docs}
    assert authors == {"p1": "Ann", "p2": "Ann", "p3": None, "p4": "Cid", "p5": None}


@pytest.mark.parametrize("page, names", [
    (0, ["Dee", "Ben"]), (1, ["Ann", "Eve"]), (2, ["Cid"]), (3, []),
])
def test_counted_pages_with_an_aggregate_compute(store, page, names):
    params = {"s": {"age": 1}, "page": page, "pageSize": 2}
    plan = store.plan_query_with_count("User(sort: @s) { name postCount }", params, SYSTEM)
    # The compute's lookup makes it two-phase; each page is still paged once.
    assert plan["mode"] == "two_phase"
    docs = finish(store, plan, execute(store, plan), SYSTEM)
    assert [d["name"] for d in docs] == names
    counts = {"Ann": 2, "Ben": 1, "Cid": 1, "Dee": 0, "Eve": 1}
    assert all(d["postCount"] == counts[d["name"]] for d in docs)
    total = run(store, plan["countCommand"])
    assert total == 5
    again = store.plan_query_with_count("User(sort: @s) { name postCount }", params, SYSTEM,
                                        total=total)
    assert again["hasMore"] is ((page + 1) * 2 < 5)
    assert (plan["page"], plan["pageSize"]) == (page, 2)


def test_counted_page_of_an_owner(store):
    plan = store.plan_query_with_count("User { name }", {"page": 0, "pageSize": 1}, OWNER)
    assert run(store, plan["countCommand"]) == 2
    assert [d["_id"] for d in execute(store, plan)] == ["u1"]
    assert store.plan_query_with_count("User { name }", {"page": 0, "pageSize": 1}, OWNER,
                                       total=2)["hasMore"] is True
    assert store.plan_query_with_count("User { name }", None, OWNER, total=2)["hasMore"] is False


def test_has_more(store):
    params = {"page": 1, "pageSize": 20}
    assert store.plan_query_with_count("User { name }", params, total=45)["hasMore"] is True
    assert store.plan_query_with_count("User { name }", params, total=40)["hasMore"] is False
    assert store.plan_query_with_count("User { name }", params, total=40.5)["hasMore"] is True
    assert store.plan_query_with_count("User { name }", params)["hasMore"] is False


def test_query_one(store):
    plan = store.plan_query_one("User(sort: @s) { name }", {"s": {"age": 1}}, STAFF)
    assert [d["name"] for d in finish(store, plan, execute(store, plan), STAFF)] == ["Dee"]


def test_count_and_exists(store):
    assert run(store, store.plan_count("User")) == 5
    assert run(store, store.plan_count("User", None, OWNER)) == 2
    assert run(store, store.plan_count("User", {"age": {"$gt": 30}}, OWNER)) == 2
    assert run(store, store.plan_count("User", {"age": {"$gt": 30}}, STAFF)) == 3
    exists = store.plan_exists("Post", {"likes": {"$gt": 7}})
    assert exists == {"collection": "posts", "database": None, "filter": {"likes": {"$gt": 7}},
                      "kind": "findOne", "projection": {"_id": 1}, "schema": None,
                      "source": "default"}
    assert run(store, exists) == {"_id": "p4"}
    assert run(store, store.plan_exists("Post", {"likes": 100})) is None
    assert store.plan_exists("Post")["filter"] is None


def test_relation_predicates_are_refused_by_counting(store):
    rel = {"posts": {"$count": {"$gt": 1}}}
    with pytest.raises(RuntimeError, match="^count 不支持关系聚合谓词条件") as e:
        store.plan_count("User", rel)
    assert e.value.code == "other"
    with pytest.raises(RuntimeError, match="^exists 不支持关系聚合谓词条件"):
        store.plan_exists("User", rel)
    with pytest.raises(RuntimeError, match="^query_with_count 暂不支持关系聚合谓词条件"):
        store.plan_query_with_count("User(condition: @c) { name }", {"c": rel})
    # A plain query with the predicate runs.
    assert [d["_id"] for d in query(store, "User(condition: @c) { name }", {"c": rel})] == ["u1"]


def test_route_override_rewrites_commands_only(store):
    lookalike = {"kind": "find", "collection": "users"}
    override = {"source": "replica", "schema": "s1"}
    plan = store.plan_query_with_count("User(condition: @c, limit: @l) { name posts { title } }",
                                       {"c": lookalike, "l": 2}, route_override=override)
    assert plan["mode"] == "two_phase"
    for cmd in plan["commands"] + [plan["countCommand"]]:
        assert (cmd["source"], cmd["database"], cmd["schema"]) == ("replica", None, "s1")
    assert plan["commands"][0]["pipeline"][0] == {"$match": lookalike}
    assert plan["countCommand"]["filter"] == lookalike
    assert store.plan_count("User", lookalike, route_override=override)["filter"] == lookalike
    assert store.plan_exists("User", None, {"source": "r"})["source"] == "r"
    assert store.plan_query("User", route_override="x")["commands"][0]["source"] == "default"
    store.set_profile("text2query")
    with pytest.raises(RuntimeError, match="route_override") as e:
        store.plan_query("User { name }", None, SYSTEM, {"source": "r"})
    assert e.value.code == "profile_blocked"


ROUTE_REFUSED = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"


@pytest.mark.parametrize("call, error", [
    # Every planning method refuses an override under text2query...
    (lambda r, o: r.plan_query("User { name }", None, SYSTEM, o), ROUTE_REFUSED),
    (lambda r, o: r.plan_query_one("User { name }", None, SYSTEM, o), ROUTE_REFUSED),
    (lambda r, o: r.plan_query_with_count("User { name }", None, SYSTEM, None, o), ROUTE_REFUSED),
    (lambda r, o: r.plan_count("User", None, None, o), ROUTE_REFUSED),
    (lambda r, o: r.plan_exists("User", None, o), ROUTE_REFUSED),
    # ...after planning: a planning error comes first.
    (lambda r, o: r.plan_query("Nope { a }", None, SYSTEM, o), "Schema 未注册: Nope"),
    (lambda r, o: r.plan_count("User", {"$where": "1"}, None, o),
     "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
])
def test_route_override_under_text2query(store, call, error):
    store.set_profile("text2query")
    if error == ROUTE_REFUSED:
        # None, or an override that converts to null, is no override.
        assert call(store, None) == call(store, float("nan"))
    for override in ({"source": "r"}, {}, "x"):
        with pytest.raises(RuntimeError) as e:
            call(store, override)
        assert str(e.value) == error


T2Q = "ERR_TEXT2QUERY:text2query 档功能收缩 "


@pytest.mark.parametrize("gql, params, error", [
    # A language model writes literals: the tokenizer would skip them.
    ('Post(limit: 10, condition: @c) { title }', {"c": {}},
     '[查询文本字面量]：查询文本第 12 字节起的 "10," 含查询语言之外的字符'),
    ('Post(condition: {likes: 3}) { title }', {},
     '[查询文本字面量]：查询文本第 24 字节起的 "3})" 含查询语言之外的字符'),
    ("Post { title } Comment { text }", {}, '[根查询体之后的记号]：根查询体结束后还有记号 "Comment"（位置 4）'),
    ("Post(limit: @n) { title }", {}, '[参数引用缺失]：参数 "limit" 引用的 @n 不在 params 中'),
    ("Post(limit: @n) { title comments(condition: @c) { text } }", {"n": 2},
     '[参数引用缺失]：参数 "condition" 引用的 @c 不在 params 中'),
    ("Post(limit: n) { title }", {"n": 2}, '[参数值不是引用]：参数 "limit" 的值 "n" 不是 @引用'),
    ("Post(where: @c) { title }", {"c": {"likes": 3}}, '[未知参数]：参数 "where" 不是根查询的参数'),
])
def test_text2query_refuses_what_the_standard_reading_passes_over(store, gql, params, error):
    calls = (lambda: store.plan_query(gql, params, SYSTEM),
             lambda: store.plan_query_one(gql, params, SYSTEM),
             lambda: store.plan_query_with_count(gql, params, SYSTEM),
             lambda: store.build_pipeline(gql, params, SYSTEM),
             lambda: store.resolve_page(gql, params))
    for call in calls:
        call()  # the standard profile keeps its reading
    store.set_profile("text2query")
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(T2Q + error)
        assert e.value.code == "profile_blocked"


def test_text2query_plans_a_query_that_references_its_values(store):
    store.set_profile("text2query")
    docs = query(store, "Post(condition: @c,\u00a0limit: @n)\t{ title }",
                 {"c": {"likes": {"$gt": 2}}, "n": 2}, SYSTEM)
    assert [d["title"] for d in docs] == ["hello", "again"]


def test_paging_helpers(store):
    assert store.resolve_page("User", {"page": 2, "pageSize": 20}) == {"page": 2, "pageSize": 20}
    assert store.resolve_page("User(skip: @s, limit: @l)", {"s": 45, "l": 20}) == \
        {"page": 2, "pageSize": 20}
    assert store.resolve_page("User", {"pageSize": "1e9"}) == {"page": 0, "pageSize": 5000}
    assert store.resolve_page("User", [1]) == {"page": 0, "pageSize": 50}
    items = [{"_id": "b"}, {"_id": "a"}, {"_id": "c"}]
    sort = {"$sort": {"age": 1}}
    assert store.restore_sort_order(items, ["a", "b"], sort) == \
        {"items": [{"_id": "a"}, {"_id": "b"}, {"_id": "c"}]}
    assert store.restore_sort_order(items, ["a", "b"])["items"] == items
    assert store.restore_sort_order("x", 5, sort) == {"items": []}
    assert store.sorts_by_relation({"$sort": {"profile.age": 1}}) is True
    assert store.sorts_by_relation({"$sort": {"age": 1}}) is False
    assert store.sorts_by_relation() is False


@pytest.mark.parametrize("call, error, code", [
    (lambda r: r.plan_query("Nope { a }"), "Schema 未注册: Nope", "other"),
    (lambda r: r.plan_query("User {"), "ERR_GQL_PARSE:", "other"),
    (lambda r: r.plan_query("Post { comments { text } }", None, {"userId": "x"}), None, None),
    (lambda r: r.plan_query_with_count("Nope", {"page": "x"}), "Schema 未注册: Nope", "other"),
    (lambda r: r.plan_count("Nope"), "Schema 未注册: Nope", "other"),
    (lambda r: r.plan_exists("Nope"), "Schema 未注册: Nope", "other"),
    (lambda r: r.plan_query("User(condition: @c)", {"c": "age"}, OWNER),
     "查询条件 condition 必须是对象", "other"),
    (lambda r: r.plan_count("User", {"$where": "1"}), None, "other"),
])
def test_refusals(store, call, error, code):
    if error is None and code is None:
        call(store)  # no refusal
        return
    with pytest.raises(RuntimeError) as e:
        call(store)
    if error is not None:
        assert str(e.value).startswith(error)
    assert e.value.code == code


def test_permission_and_context_refusals(store):
    store.register({"name": "Secret", "read": ["staff"], "fields": {"x": "string"}})
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$") as e:
        store.plan_query("Secret { x }", None, OWNER)
    assert e.value.code == "permission_denied"
    store.set_require_context(True)
    for call in (lambda: store.plan_query("User { name }"),
                 lambda: store.plan_query_one("User { name }"),
                 lambda: store.plan_query_with_count("User { name }")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.code == "no_context"
    store.set_require_context(False)
    store.set_profile("text2query")
    with pytest.raises(RuntimeError, match="^ERR_TEXT2QUERY:text2query 档必须携带用户上下文$"):
        store.plan_query("User { name }")


@pytest.mark.parametrize("call, name", [
    (lambda r: r.plan_query(5), "gql"),
    (lambda r: r.plan_query_one(None), "gql"),
    (lambda r: r.plan_query_with_count("User", None, None, "45"), "total"),
    (lambda r: r.resolve_page(b"User"), "gql"),
    (lambda r: r.plan_count(1), "model"),
    (lambda r: r.plan_query_with_count("User", None, None, 2**2000), "total"),
    (lambda r: r.plan_query("User", {"c": object()}), None),
])
def test_wrong_types(store, call, name):
    with pytest.raises(TypeError) as e:
        call(store)
    if name is not None:
        assert f"'{name}'" in str(e.value)


def test_count_and_exists_conditions_of_other_types(store):
    # A count filter that is not an object would be dropped by the merge
    # and count every document: it is refused. An existence condition is
    # used as given.
    with pytest.raises(RuntimeError, match=r"^计数条件 filter 必须是对象，实际 \[1\]$"):
        store.plan_count("User", [1])
    assert store.plan_exists("User", "x")["filter"] == "x"


def test_params_that_are_not_a_dict_count_as_empty(store):
    assert store.plan_query("User { name }", [1]) == store.plan_query("User { name }")
    assert store.plan_query_one("Comment", "x")["commands"][0]["pipeline"] == [{"$limit": 1}]
    # They are converted all the same, so what does not convert is refused.
    for params in ({1, 2}, [b"x"], ("ok", 10**400)):
        with pytest.raises(TypeError):
            store.plan_query("User { name }", params)
