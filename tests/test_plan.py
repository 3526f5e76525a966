import pytest

import varnel_py

USER = {
    "name": "User", "collection": "users", "read": ["creator", "staff"],
    "fields": {"name": "string", "age": "int", "salary": {"type": "int", "read": ["admin"]},
               "address": {"type": "object", "fields": {"city": "string"}}},
    "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
}
POST = {
    "name": "Post", "collection": "posts",
    "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string"},
    "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}},
}


@pytest.fixture
def store(reg):
    reg.register(USER)
    reg.register(POST)
    return reg


def test_result_keys_tokens_ast_and_projection(store):
    out = store.build_pipeline("User(condition: @c) { name address { city } }", {"c": {"age": 3}})
    assert list(out) == ["ast", "pipeline", "projection", "tokens"]
    assert out["tokens"][:3] == [{"t": "id", "v": "User"}, {"t": "p", "v": "("}, {"t": "id", "v": "condition"}]
    # The tree as parsed; the projection after flattening the object selection.
    assert out["ast"] == {"model": "User", "params": {"condition": "@c"}, "fields": ["name"],
                          "relations": {"address": {"fields": ["city"], "params": {}, "relations": {}}}}
    assert out["pipeline"] == [{"$match": {"age": 3}}]
    assert out["projection"] == {"_id": 1, "address.city": 1, "name": 1}
    bare = store.build_pipeline("User")
    assert bare["pipeline"] == [] and bare["projection"] is None


def test_params_and_context_arguments(store):
    # params that is None or not a dict counts as empty.
    for params in (None, [1], "x"):
        assert store.build_pipeline("User(condition: @c)", params)["pipeline"] == []
    out = store.build_pipeline(gql="User { name salary }", ctx={"userId": "u1", "role": "staff"})
    assert out["projection"] == {"_id": 1, "name": 1}
    # Owner rows of a creator-governed target inside a lookup.
    out = store.build_pipeline("Post { author { name } }", ctx={"userId": "u1", "role": "creator"})
    assert out["pipeline"][0]["$lookup"]["pipeline"][0]["$match"]["$and"][1] == {"createdBy": "u1"}
    with pytest.raises(TypeError):
        store.build_pipeline(5)


def test_no_context_gate_here(store):
    store.set_require_context(True)
    assert store.build_pipeline("User")["pipeline"] == []


@pytest.mark.parametrize("gql, params, message, code", [
    ("{ id }", {}, "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 0", "other"),
    ("Ghost", {}, "Schema 未注册: Ghost", "other"),
    ("User { nope { x } }", {}, '关系 "nope" 未在 schema "User" 中定义', "other"),
    ("User(having: @h)", {"h": {"n": 1}}, "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）", "other"),
])
def test_errors(store, gql, params, message, code):
    with pytest.raises(RuntimeError) as e:
        store.build_pipeline(gql, params)
    assert str(e.value) == message
    assert e.value.code == code


def test_profile_and_permission_codes(store):
    with pytest.raises(RuntimeError) as e:
        store.build_pipeline("Post(group: @g) { n }", {"g": {"by": ["author.salary"], "agg": {"n": {"$count": "*"}}}},
                             {"userId": "u1", "role": "staff"})
    assert e.value.code == "permission_denied"
    store.set_profile("text2query")
    with pytest.raises(RuntimeError) as e:
        store.build_pipeline("User(pipeline: @p)", {"p": []})
    assert e.value.code == "profile_blocked"


U1 = 'ERR_TEXT2QUERY:text2query 档功能收缩 [U1 数组字段条件]：数组字段 "tags" 不支持过滤条件（U1/D2）'
U2 = 'ERR_TEXT2QUERY:text2query 档功能收缩 [U2 对象字段条件]：对象字段 "address" 不支持过滤条件（U2/D2）'
INDEX_PATH = ('数组字段索引路径 "tags.0" 不支持过滤条件'
              '（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）')


@pytest.mark.parametrize("condition, standard, t2q", [
    ({"$not": {"tags": "x"}}, None, U1),
    ({"$or": [{"name": "a"}, {"$not": {"$and": [{"address": {"city": "x"}}]}}]}, None, U2),
    ({"$not": {"tags.0": "x"}}, INDEX_PATH, INDEX_PATH),
    ({"$not": {"name": "x"}}, None, None),
])
def test_negated_conditions_get_the_shape_checks(reg, condition, standard, t2q):
    reg.register({"name": "Doc", "fields": {"name": "string", "tags": "array", "address": "object"}})
    ctx = {"userId": "u1"}
    counts = [
        lambda: reg.plan_count("Doc", condition, ctx),
        lambda: reg.plan_exists("Doc", condition),
    ]
    # A query refuses "$not" over plain fields later on; the shape check comes first.
    query = lambda: reg.plan_query("Doc(condition: @c) { name }", {"c": condition}, ctx)
    for profile, message in (("standard", standard), ("text2query", t2q)):
        reg.set_profile(profile)
        if message is None:
            for call in counts:
                call()
            continue
        for call in counts + [query]:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == message
            assert e.value.code == ("profile_blocked" if message.startswith("ERR_TEXT2QUERY:") else "other")


@pytest.mark.parametrize("stage, refused", [
    ({"$lookup": {"from": "posts", "as": "p", "pipeline": [{"$match": {}}, {"$out": "copy"}]}}, "$out"),
    ({"$facet": {"a": [{"$match": {}}], "b": [{"$merge": {"into": "copy"}}]}}, "$merge"),
    ({"$unionWith": {"coll": "posts", "pipeline": [{"$lookup": {"from": "x", "as": "y",
                                                                "pipeline": [{"$merge": "copy"}]}}]}}, "$merge"),
    ({"$out": "copy"}, "$out"),
])
def test_write_stages_are_refused_at_any_depth(store, stage, refused):
    with pytest.raises(RuntimeError) as e:
        store.plan_query("User(pipeline: @p)", {"p": [{"$match": {"age": 1}}, stage]}, {"internal": True})
    assert str(e.value) == f"聚合阶段 {refused}（写副作用）被拒绝：不允许在查询/聚合中写落盘"
    assert e.value.code == "other"
