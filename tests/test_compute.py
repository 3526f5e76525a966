"""Post-processing of results (process_node, prepare_query, strip_query),
write defaults and the dependencies of asynchronous computes."""
import pytest

import varnel_py

SIGNATURES = {
    "process_node": "($self, gql, doc, ctx=None)",
    "apply_write_defaults": "($self, model, doc)",
    "prepare_query": "($self, postprocess, items, ctx=None)",
    "strip_query": "($self, postprocess, items)",
    "async_fn_refs": "($self, model, ctx=None)",
    "inject_depends": "($self, gql)",
    "strip_dep_injected": "($self, inject_info, items)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(name, signature):
    assert getattr(varnel_py.Registry, name).__text_signature__ == signature


@pytest.fixture
def store(reg):
    reg.register({"name": "User", "timestamps": False,
                  "fields": {"name": {"type": "string", "default": "x"},
                             "status": {"type": "string", "default": "new"},
                             "first": "string", "last": "string", "createdBy": "string",
                             "address": {"type": "object",
                                         "fields": {"city": "string",
                                                    "geo": {"type": "object",
                                                            "fields": {"lat": "double"}}}},
                             "salary": {"type": "int", "read": ["boss"]},
                             "note": {"type": "string", "read": ["creator"]}},
                  "relations": {"posts": {"model": "Post", "foreignField": "author"},
                                "profile": {"model": "Profile", "type": "one"}},
                  "computes": {"full": {"type": "string", "fn": True, "depends": ["first", "last"]},
                               "rank": {"type": "int", "asyncFn": True, "fnRef": "rankFn",
                                        "read": ["boss"]},
                               "blurb": {"type": "string", "asyncFn": True,
                                         "depends": ["profile", "posts { title }", "status"]}}})
    reg.register({"name": "Post", "timestamps": False,
                  "fields": {"title": "string", "body": "string"}})
    reg.register({"name": "Profile", "timestamps": False,
                  "fields": {"bio": "string", "phone": {"type": "string", "read": ["boss"]}}})
    reg.set_fn("full", lambda d: f"{d.get('first', '')} {d.get('last', '')}".strip())
    return reg


DOC = {"_id": 1, "name": "a", "salary": 5, "note": "n", "createdBy": "u1", "first": "f",
       "last": "l", "status": "s", "address": {"city": "c", "geo": {"lat": 1, "lng": 2}}}
SELECTION = "User { name salary note full address.geo.lat }"


@pytest.mark.parametrize("ctx, expected", [
    (None, {"_id": 1, "name": "a", "salary": 5, "note": "n", "full": "f l",
            "address": {"geo": {"lat": 1}}}),
    ({"internal": True}, {"_id": 1, "name": "a", "salary": 5, "note": "n", "full": "f l",
                          "address": {"geo": {"lat": 1}}}),
    # The creator reads the creator-only field; the salary needs "boss".
    ({"userId": "u1", "roles": ["user"]}, {"_id": 1, "name": "a", "note": "n", "full": "f l",
                                          "address": {"geo": {"lat": 1}}}),
    ({"userId": "u2", "roles": ["user"]}, {"_id": 1, "name": "a", "full": "f l",
                                          "address": {"geo": {"lat": 1}}}),
    ({"userId": "u2", "role": "boss"}, {"_id": 1, "name": "a", "salary": 5, "full": "f l",
                                       "address": {"geo": {"lat": 1}}}),
])
def test_process_node_per_context(store, ctx, expected):
    assert store.process_node(SELECTION, DOC, ctx) == {"doc": expected}


def test_process_node_defaults_and_relations(store):
    out = store.process_node("User { name address { city } posts { title } profile { bio } }",
                             {"_id": 1, "name": None, "address": {},
                              "posts": [{"_id": 2, "title": "t", "body": "b"}]})
    assert out == {"doc": {"_id": 1, "name": "x", "address": {"city": ""},
                           "posts": [{"title": "t"}], "profile": None}}
    # Selecting an object field whole and a path under it keeps it whole.
    out = store.process_node("User { address address.city }",
                             {"_id": 1, "address": {"city": "c", "zip": 9}})
    assert out["doc"]["address"] == {"city": "c", "zip": 9}


def test_process_node_errors(store):
    with pytest.raises(RuntimeError) as e:
        store.process_node("Nope { a }", {})
    assert str(e.value) == "Schema 未注册: Nope" and e.value.code == "other"
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        store.process_node("{ a }", {})
    with pytest.raises(TypeError, match="gql"):
        store.process_node(1, {})
    with pytest.raises(TypeError):
        store.process_node("User { name }", {1, 2})
    store.clear_fns()
    with pytest.raises(RuntimeError, match="^计算列 full 未注册同步实现$"):
        store.process_node("User { name }", {"_id": 1})
    assert store.process_node("User { name }", None) == {"doc": None}


def test_apply_write_defaults(reg):
    reg.register({"name": "Doc", "fields": {"_id": {"type": "int", "strategy": "autoincrement"},
                                            "name": "string", "title": "string"}})
    assert reg.apply_write_defaults("Doc", {"name": "a"}) == {"name": "a", "title": ""}
    assert reg.apply_write_defaults("Doc", [1]) == [1]
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        reg.apply_write_defaults("Nope", {})
    with pytest.raises(TypeError, match="model"):
        reg.apply_write_defaults(None, {})


def test_async_fn_refs(store):
    assert store.async_fn_refs("User") == ["blurb", "rankFn"]
    assert store.async_fn_refs("User", {"roles": ["user"]}) == ["blurb"]
    assert store.async_fn_refs("User", {"roles": ["boss"]}) == ["blurb", "rankFn"]
    assert store.async_fn_refs("Post") == []
    with pytest.raises(RuntimeError, match="Schema 未注册: Nope"):
        store.async_fn_refs("Nope")


def test_inject_depends(store):
    out = store.inject_depends("User { blurb posts { body } }")
    assert out["relDeps"] == [{"name": "profile", "fields": []},
                              {"name": "posts", "fields": ["title"]}]
    assert out["ast"]["relations"]["posts"]["fields"] == ["body", "title"]
    assert out["ast"]["relations"]["profile"] == {"fields": [], "params": {}, "relations": {}}
    # Field dependencies are planning's business, not this method's.
    assert out["ast"]["fields"] == ["blurb"]
    assert out["injectInfo"] == {"inject": {"relations": {"posts": ["title"],
                                                          "profile": "__all__"}}}
    assert store.inject_depends("Post { title }")["relDeps"] == []
    assert store.inject_depends("Post { title }")["injectInfo"] == {"inject": {}}


def test_strip_dep_injected():
    reg = varnel_py.Registry()
    info = {"inject": {"relations": {"author": ["name"]}}}
    items = [{"author": [{"name": "a", "id": 1}, 3]}]
    assert reg.strip_dep_injected(info, items) == {"items": [{"author": [{"id": 1}, 3]}]}
    assert items == [{"author": [{"name": "a", "id": 1}, 3]}]  # the caller's list is untouched
    assert reg.strip_dep_injected({"fields": ["x"]}, [{"x": 1, "y": 2}, 5]) == {"items": [{"y": 2}, 5]}
    assert reg.strip_dep_injected(info, "not a list") == {"items": []}


def test_prepare_and_strip_without_a_record(store):
    items = [{"_id": 1, "x": 1}]
    assert store.prepare_query(None, items) == {"items": items, "fnRefs": []}
    assert store.prepare_query(None, {"not": "a list"}) == {"items": [], "fnRefs": []}
    assert store.strip_query(None, items) == {"items": items}
    with pytest.raises(RuntimeError, match="^postprocess 缺少 ast$"):
        store.prepare_query({"inject": None}, items)
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        store.prepare_query({"ast": {"model": "Nope"}}, items)


def test_finalize_round_trip(store):
    """Planning's record for "User { name blurb }", then the three stages."""
    planned = store.inject_depends("User { name blurb }")
    ast = planned["ast"]
    ast["fields"].append("status")  # the field dependency query planning adds
    inject = planned["injectInfo"]
    inject["inject"]["fields"] = ["status"]
    postprocess = {"ast": ast, "inject": inject}

    fetched = [{"_id": 1, "name": "a", "status": "s", "first": "f", "last": "l",
                "posts": [{"_id": 7, "title": "t", "body": "b"}],
                "profile": {"_id": 9, "bio": "b", "phone": "p"}}]
    prepared = store.prepare_query(postprocess, fetched, {"roles": ["user"]})
    assert prepared["fnRefs"] == ["blurb"]
    doc = prepared["items"][0]
    # The whole profile stays for the compute (less what the caller may not
    # read); the posts keep the title the compute needs.
    assert doc == {"_id": 1, "name": "a", "status": "s", "posts": [{"title": "t"}],
                   "profile": {"_id": 9, "bio": "b"}}

    doc["blurb"] = f"{doc['profile']['bio']} / {doc['posts'][0]['title']} / {doc['status']}"
    assert store.strip_query(postprocess, prepared["items"]) == {
        "items": [{"_id": 1, "name": "a", "blurb": "b / t / s"}]}
