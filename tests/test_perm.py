import pytest

import varnel_py

ARTICLE = {
    "name": "Article",
    "timestamps": False,
    "read": ["creator", "editor"],
    "write": ["editor"],
    "fields": {
        "title": "string",
        "body": {"type": "string", "read": ["editor"]},
        "status": {"type": "string", "write": ["reviewer"]},
        "profile": "object",
    },
    "relations": {"author": {"model": "User", "read": ["editor"]}, "tags": {"model": "Tag"}},
    "computes": {"words": {"fn": True, "read": ["editor"]}, "teaser": {"fn": True}},
}


@pytest.fixture
def articles(reg):
    reg.register(ARTICLE)
    return reg


def test_no_context_allows_everything_and_leaves_sets_unrestricted(articles):
    assert articles.can_read("Article") is True
    assert articles.can_write("Article", None) is True
    assert articles.should_inject_owner("Article") is False
    for method in ("readable_fields", "readable_relations", "readable_computes", "writable_fields"):
        assert getattr(articles, method)("Article") is None


def test_internal_context_gets_full_sorted_sets(articles):
    ctx = varnel_py.system_context()
    assert articles.readable_fields("Article", ctx) == ["body", "profile", "status", "title"]
    assert articles.readable_relations("Article", ctx) == ["author", "tags"]
    assert articles.readable_computes("Article", ctx) == ["teaser", "words"]
    assert articles.writable_fields("Article", ctx) == ["body", "profile", "status", "title"]


def test_role_rules(articles):
    guest = {"userId": "u1", "role": "guest"}
    editor = {"userId": "u2", "roles": ["editor"]}
    assert articles.can_read("Article", guest) is True  # as creator
    assert articles.can_write("Article", guest) is False
    assert articles.readable_fields("Article", guest) == ["profile", "status", "title"]
    assert articles.readable_relations("Article", guest) == ["tags"]
    assert articles.readable_computes("Article", guest) == ["teaser"]
    assert articles.writable_fields("Article", guest) == []
    assert articles.writable_fields("Article", {"role": "reviewer"}) == ["status"]
    assert articles.writable_fields("Article", editor) == ["body", "profile", "title"]
    assert articles.can_write("Article", editor) is True

    articles.set_deny_write_roles(["editor"])
    assert articles.can_write("Article", editor) is False
    assert articles.can_read("Article", editor) is True


def test_posture_and_exempt_roles(reg):
    reg.register({"name": "Open"})
    reg.register({"name": "Locked", "write": []})
    assert reg.can_read("Open", {}) is True
    assert reg.can_write("Locked", {}) is False
    reg.set_unconfigured_policy("closed")
    assert reg.can_read("Open", {}) is False
    with pytest.raises(RuntimeError):
        reg.set_unconfigured_policy("Closed")
    assert reg.can_read("Open", {}) is False
    reg.set_exempt_roles(["root"])
    assert reg.can_read("Open", {"role": "root"}) is True
    assert reg.can_write("Locked", {"role": "root"}) is True


# Every method taking a request context, with valid other arguments.
CTX_CALLS = {
    "async_fn_refs": {"model": "Locked"},
    "build_pipeline": {"gql": "Locked { a }"},
    "can_read": {"model": "Locked"},
    "can_register": {},
    "can_write": {"model": "Locked"},
    "filter_writable_data": {"model": "Locked", "data": {"a": 1}},
    "merge_owner_condition": {"model": "Locked"},
    "plan_count": {"model": "Locked"},
    "plan_query": {"gql": "Locked { a }"},
    "plan_query_one": {"gql": "Locked { a }"},
    "plan_query_with_count": {"gql": "Locked { a }"},
    "prepare_query": {"postprocess": None, "items": []},
    "process_node": {"gql": "Locked { a }", "doc": {"a": 1}},
    "rbac_can": {"model": "Locked", "action": "read"},
    "rbac_readable_fields": {"model": "Locked"},
    "rbac_row_condition": {"model": "Locked", "action": "read"},
    "rbac_writable_fields": {"model": "Locked"},
    "readable_computes": {"model": "Locked"},
    "readable_fields": {"model": "Locked"},
    "readable_relations": {"model": "Locked"},
    "register_batch": {"items": []},
    "register_with_ctx": {"defn": {"name": "Other"}},
    "should_inject_owner": {"model": "Locked"},
    "writable_fields": {"model": "Locked"},
}


def test_every_method_taking_a_context_is_listed():
    taking = {name for name in dir(varnel_py.Registry)
              if "ctx" in (getattr(getattr(varnel_py.Registry, name), "__text_signature__", None) or "")}
    assert taking == set(CTX_CALLS)


# A context that is not a dict (a bare user id, say) would otherwise read as
# no context, the trusted caller.
@pytest.mark.parametrize("ctx", ["u1", 3, [{"internal": True}]])
@pytest.mark.parametrize("method", sorted(CTX_CALLS))
def test_a_context_that_is_not_a_dict_is_refused(reg, method, ctx):
    reg.register({"name": "Locked", "read": [], "fields": {"a": "int"}})
    reg.set_unconfigured_policy("closed")
    with pytest.raises(TypeError, match="argument 'ctx': expected dict or None"):
        getattr(reg, method)(ctx=ctx, **CTX_CALLS[method])
    # The same call with a real context goes through.
    getattr(reg, method)(ctx={"internal": True}, **CTX_CALLS[method])


def test_owner_condition(articles):
    u1 = {"userId": "u1"}
    assert articles.should_inject_owner("Article", u1) is True
    assert articles.merge_owner_condition("Article", u1, {"status": "open"}) == {
        "$and": [{"status": "open"}, {"createdBy": "u1"}]
    }
    assert articles.merge_owner_condition("Article", u1, {}) == {"$and": [{}, {"createdBy": "u1"}]}
    assert articles.merge_owner_condition("Article", u1) == {"createdBy": "u1"}
    assert articles.merge_owner_condition("Article", u1, condition=0) == {"createdBy": "u1"}
    editor = {"userId": "u1", "roles": ["editor"]}
    assert articles.should_inject_owner("Article", editor) is False
    assert articles.merge_owner_condition("Article", editor) is None
    assert articles.merge_owner_condition("Article", editor, {"a": 1}) == {"a": 1}
    # A caller without a user id owns nothing: the condition matches no document.
    assert articles.should_inject_owner("Article", {}) is True
    assert articles.merge_owner_condition("Article", {}, {"a": 1}) == {
        "$and": [{"a": 1}, {"__rbac_impossible__": True}]
    }


def test_filter_writable_data(articles):
    editor = {"roles": ["editor"]}
    data = {"_id": "x", "title": "t", "profile.name": "n", "status": "s", "junk": 1}
    assert articles.filter_writable_data("Article", editor, data) == {
        "_id": "x", "title": "t", "profile.name": "n"}
    assert articles.filter_writable_data("Article", {"role": "guest"}, data) == {"_id": "x"}
    assert articles.filter_writable_data("Article", None, data) == data
    assert articles.filter_writable_data("Article", editor, [1, 2]) == [1, 2]
    assert articles.filter_writable_data("Article", editor) is None
    assert articles.filter_writable_data(model="Article", data="text", ctx=editor) == "text"


def test_unknown_model_is_looked_up_before_the_context(reg):
    with pytest.raises(RuntimeError) as e:
        reg.can_read("Ghost", {1, 2})
    assert str(e.value) == "Schema 未注册: Ghost" and e.value.code == "other"
    reg.register({"name": "A"})
    with pytest.raises(TypeError):
        reg.can_read("A", {1, 2})
    with pytest.raises(TypeError, match="model"):
        reg.writable_fields(b"A")


def test_text_signatures():
    R = varnel_py.Registry
    assert R.can_read.__text_signature__ == "($self, model, ctx=None)"
    assert R.merge_owner_condition.__text_signature__ == "($self, model, ctx=None, condition=None)"
    assert R.filter_writable_data.__text_signature__ == "($self, model, ctx=None, data=None)"
    assert R.readable_computes.__text_signature__ == "($self, model, ctx=None)"
