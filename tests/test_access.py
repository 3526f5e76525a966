"""Read access end to end: plans run over local_eval as a Host would, then
finished with prepare_query / strip_query, must not hand a caller any
document or field the read rules keep from it, on any query path."""
import pytest

import host

U1 = {"userId": "u1"}
HR = {"userId": "h", "roles": ["hr"]}
ROOT = {"userId": "r", "roles": ["root"]}
SYSTEM = {"internal": True}
# Contexts that name no usable user: no id, an empty one, one that is not
# a string, a misspelt key.
NO_USER = [{}, {"roles": ["x"]}, {"userId": ""}, {"userId": 7}, {"userid": "u1"}]

DATA = {
    "notes": [
        {"_id": "n1", "title": "a", "diary": "u1 secret", "tagId": "t1", "createdBy": "u1"},
        {"_id": "n2", "title": "b", "diary": "u2 secret", "tagId": "t2", "createdBy": "u2"},
        {"_id": "n3", "title": "c", "diary": "u1 again", "tagId": "t2", "createdBy": "u1"},
    ],
    "tags": [
        {"_id": "t1", "label": "u1 label", "noteId": "n2", "createdBy": "u1"},
        {"_id": "t2", "label": "u2 label", "noteId": "n1", "createdBy": "u2"},
    ],
    "mine": [
        {"_id": "m1", "text": "x", "noteId": "n1", "createdBy": "u1"},
        {"_id": "m2", "text": "y", "noteId": "n1", "createdBy": "u2"},
    ],
    "docs": [
        {"_id": "d1", "title": "plan", "salary": 10, "createdBy": "u2"},
        {"_id": "d2", "title": "memo", "salary": 20, "createdBy": "u1"},
    ],
}


@pytest.fixture
def store(reg):
    reg.set_exempt_roles(["root"])
    # Notes are read by everyone, a note's diary by its creator only.
    reg.register({"name": "Note", "collection": "notes",
                  "fields": {"title": "string", "tagId": "string", "createdBy": "string",
                             "diary": {"type": "string", "read": ["creator"]}},
                  "relations": {"tag": {"model": "Tag", "type": "one", "localField": "tagId",
                                        "foreignField": "_id"},
                                "tags": {"model": "Tag", "foreignField": "noteId"},
                                "mine": {"model": "Mine", "foreignField": "noteId"}},
                  "computes": {"top": {"agg": {"$max": "tags.label"}},
                               "seen": {"type": "string", "fn": True, "depends": ["title"],
                                        "read": ["creator"]}}})
    reg.register({"name": "Tag", "collection": "tags",
                  "fields": {"noteId": "string", "createdBy": "string",
                             "label": {"type": "string", "read": ["creator"]}}})
    # Rows of Mine, and their text, are read by their creator only.
    reg.register({"name": "Mine", "collection": "mine", "read": ["creator"],
                  "fields": {"noteId": "string", "createdBy": "string",
                             "text": {"type": "string", "read": ["creator"]}}})
    reg.register({"name": "Doc", "collection": "docs",
                  "fields": {"title": "string", "createdBy": "string",
                             "salary": {"type": "int", "read": ["hr"]}}})
    reg.set_fn("seen", lambda doc: "seen " + doc.get("title", "?"))
    return reg


def run(reg, command):
    return reg.local_eval(DATA, command)["result"]


def query(reg, gql, params=None, ctx=None):
    """The documents the caller gets back, as a Host finishes them."""
    plan = reg.plan_query(gql, params, ctx)
    return host.finish(reg, plan, host.execute(reg, DATA, plan), ctx)


def refused(call, *args):
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:") as e:
        call(*args)
    assert e.value.code == "permission_denied"
    return str(e.value)


@pytest.mark.parametrize("ctx", NO_USER)
def test_a_caller_without_a_user_id_owns_nothing(store, ctx):
    store.set_require_context(True)
    assert query(store, "Mine { text }", None, ctx) == []
    count = store.plan_count("Mine", None, ctx)
    assert run(store, count) == 0
    # Relation lookups and relation predicates meet the same condition.
    notes = query(store, "Note(sort: @s) { title mine { text } }", {"s": {"_id": 1}}, ctx)
    assert [n["mine"] for n in notes] == [[], [], []]
    having = query(store, "Note(condition: @c) { title }", {"c": {"mine": {"$exists": True}}}, ctx)
    assert having == []


@pytest.mark.parametrize("ctx, texts", [
    (U1, ["x"]),
    ({"userId": "u1", "roles": ["root"]}, ["x", "y"]),
    (SYSTEM, ["x", "y"]),
    (None, ["x", "y"]),
])
def test_owners_exempt_and_internal_callers_keep_their_access(store, ctx, texts):
    assert [d["text"] for d in query(store, "Mine(sort: @s) { text }", {"s": {"_id": 1}}, ctx)] == texts
    assert run(store, store.plan_count("Mine", None, ctx)) == len(texts)


GROUPED = [
    # A group key, an accumulator, a key through a relation, an aggregate compute.
    ("Note(group: @g) { diary c }", {"g": {"by": ["diary"], "agg": {"c": {"$count": "*"}}}}),
    ("Note(group: @g) { m }", {"g": {"agg": {"m": {"$max": "diary"}}}}),
    ("Note(group: @g) { tag.label c }", {"g": {"by": ["tag.label"], "agg": {"c": {"$count": "*"}}}}),
    ("Note { title top }", None),
]


@pytest.mark.parametrize("gql, params", GROUPED)
def test_aggregates_refuse_fields_read_by_creator(store, gql, params):
    assert refused(store.plan_query, gql, params, U1) == "ERR_PERMISSION:无访问权限"
    # Exempt and internal callers, and no context, aggregate them.
    for ctx in (ROOT, SYSTEM, None):
        store.plan_query(gql, params, ctx)


def test_aggregates_over_the_callers_own_rows_only(store):
    # The rows of Mine a caller reads are its own, so its creator-only
    # text may be grouped.
    params = {"g": {"by": ["text"], "agg": {"c": {"$count": "*"}}}}
    assert query(store, "Mine(group: @g) { text c }", params, U1) == [{"text": "x", "c": 1}]
    assert query(store, "Mine(group: @g) { text c }", params, {}) == []


@pytest.mark.parametrize("params", [
    {"p": []},
    {"p": [{"$addFields": {"createdBy": "u1"}}, {"$match": {}}]},
    {"p": [{"$lookup": {"from": "mine", "pipeline": [], "as": "all"}}]},
])
def test_the_pipeline_pass_through_is_for_trusted_callers(store, params):
    gql = "Doc(pipeline: @p) { title salary }"
    message = refused(store.plan_query, gql, params, U1)
    assert "$pipeline 直通仅限受信调用" in message
    refused(store.build_pipeline, gql, params, U1)
    for ctx in (None, SYSTEM, ROOT):
        assert len(query(store, gql, params, ctx)) == 2


@pytest.mark.parametrize("gql", [
    "Note(sort: @s) { title diary seen }",
    "Note(sort: @s, limit: @l) { title diary seen tag { _id } }",
])
def test_creator_only_members_reach_their_creator(store, gql):
    notes = query(store, gql, {"s": {"_id": 1}, "l": 5}, U1)
    assert [n.get("diary") for n in notes] == ["u1 secret", None, "u1 again"]
    assert [n.get("seen") for n in notes] == ["seen a", None, "seen c"]
    assert all("createdBy" not in n for n in notes)


def test_creator_only_fields_of_related_documents(store):
    notes = query(store, "Note(sort: @s) { title tags { label } }", {"s": {"_id": 1}}, U1)
    assert [n["tags"] for n in notes] == [[{}], [{"label": "u1 label"}], []]
