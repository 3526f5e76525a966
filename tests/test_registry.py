import gc
import weakref

import pytest

import varnel_py


def test_fresh_registry_defaults(reg):
    assert reg.profile() == "standard"
    assert reg.require_context() is False
    assert reg.list() == []
    assert reg.has("User") is False


def test_module_contents_in_order():
    names = [n for n in vars(varnel_py) if not n.startswith("_")]
    assert names == [
        "Registry", "system_context", "canonical", "to_snake", "to_camel", "to_pascal",
        "translate_name", "detect_conflicts", "resource_content_path",
        "resource_is_external_url", "resource_compose_url",
    ]


def test_system_context_is_a_new_dict_each_call():
    a = varnel_py.system_context()
    assert a == {"internal": True}
    a["internal"] = False
    assert varnel_py.system_context() == {"internal": True}


def test_policy_setters(reg):
    reg.set_require_context(True)
    assert reg.require_context() is True
    reg.set_profile("text2query")
    assert reg.profile() == "text2query"
    reg.set_exempt_roles(["admin"])
    reg.set_deny_write_roles(("guest",))
    reg.set_unconfigured_policy("closed")
    reg.set_meta_policy(True, ["schema-admin"])
    reg.set_meta_policy(closed=False, roles=[])


def test_role_setters_replace_the_whole_list(reg):
    reg.register({"name": "Doc"})
    admin = {"userId": "a", "roles": ["admin"]}
    guest = {"userId": "g", "roles": ["guest"]}
    reg.set_unconfigured_policy("closed")
    reg.set_exempt_roles(["admin"])
    assert reg.can_read("Doc", admin) is True
    reg.set_exempt_roles(roles=("root",))
    assert reg.can_read("Doc", admin) is False
    reg.set_unconfigured_policy("open")
    reg.set_deny_write_roles(["guest"])
    assert (reg.can_write("Doc", guest), reg.can_read("Doc", guest)) == (False, True)
    reg.set_deny_write_roles([])
    assert reg.can_write("Doc", guest) is True
    reg.set_meta_policy(True, ["schema-admin"])
    assert reg.can_register(guest) is False
    assert reg.can_register({"userId": "s", "roles": ["schema-admin"]}) is True
    reg.set_meta_policy(False, [])
    assert reg.can_register(guest) is True


def test_set_profile_unknown_is_value_error_and_keeps_profile(reg):
    reg.set_profile("text2query")
    with pytest.raises(ValueError) as e:
        reg.set_profile("Text2Query")
    assert str(e.value) == "未知 profile: Text2Query（仅 standard / text2query）"
    assert reg.profile() == "text2query"


def test_set_unconfigured_policy_unknown_is_runtime_error(reg):
    with pytest.raises(RuntimeError) as e:
        reg.set_unconfigured_policy("deny")
    assert str(e.value) == "未知 unconfigured_policy: deny（仅 open / closed）"
    assert e.value.code == "other"
    # The posture shows in a model without read rule; a refused text keeps it.
    reg.register({"name": "Doc"})
    ctx = {"userId": "u1", "roles": ["staff"]}
    reg.set_unconfigured_policy("closed")
    assert reg.can_read("Doc", ctx) is False
    with pytest.raises(RuntimeError):
        reg.set_unconfigured_policy("Open")
    assert reg.can_read("Doc", ctx) is False
    reg.set_unconfigured_policy(policy="open")
    assert reg.can_read("Doc", ctx) is True


@pytest.mark.parametrize("call, name", [
    (lambda r: r.has(1), "name"),
    (lambda r: r.set_require_context(1), "require"),
    (lambda r: r.set_require_context("yes"), "require"),
    (lambda r: r.set_profile(None), "profile"),
    (lambda r: r.set_exempt_roles("admin"), "roles"),
    (lambda r: r.set_deny_write_roles([1]), "roles"),
    (lambda r: r.set_meta_policy(0, []), "closed"),
    (lambda r: r.set_meta_policy(True, None), "roles"),
    (lambda r: r.set_unconfigured_policy(b"open"), "policy"),
])
def test_wrong_argument_types_are_type_errors(reg, call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(reg)


def test_clear_schemas_on_base_keeps_policy(reg):
    reg.set_require_context(True)
    reg.clear_schemas()
    assert reg.list() == []
    assert reg.require_context() is True


def test_conflicting_call_raises_at_once(reg):
    seen = []

    class Roles:
        """A sequence whose conversion calls back into the registry."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            try:
                reg.has("x")
            except RuntimeError as e:
                seen.append(str(e))
            return "admin"

    reg.set_exempt_roles(Roles())
    assert len(seen) == 1 and "borrowed" in seen[0]
    assert reg.has("x") is False  # released afterwards


def test_callback_table_replaces_and_releases(reg):
    class Fn:
        def __call__(self, doc):
            return 1

    f, g = Fn(), Fn()
    f_alive, g_alive = weakref.ref(f), weakref.ref(g)
    assert reg.set_fn("price", f) is None
    reg.set_fn(fn_ref="price", callback=g)
    reg.set_fn("not_callable", None)  # anything is stored
    del f, g
    gc.collect()
    assert f_alive() is None and g_alive() is not None
    assert reg.clear_fns() is None
    assert g_alive() is None
    with pytest.raises(TypeError):
        reg.set_fn(b"price", len)


def test_collector_tracks_registries_but_never_sees_their_callbacks(reg):
    class Fn:
        def __init__(self, owner):
            self.owner = owner

        def __call__(self, doc):
            return 1

    view = reg.with_policy({})
    assert gc.is_tracked(reg) and gc.is_tracked(view)
    fn = Fn(reg)  # a cycle through the callback table
    reg.set_fn("price", fn)
    assert fn not in gc.get_referents(reg) and fn not in gc.get_referents(view)
    alive = weakref.ref(fn)
    del fn, view
    gc.collect()
    assert alive() is not None
    reg.clear_fns()
    assert alive() is None


# Every method of the class with its arguments and defaults. A method is
# bound once the part of the system behind it exists; none is bound that
# is not listed here.
METHODS = """
register(defn)
has(name)
list()
clear_schemas()
with_policy(policy)
set_require_context(require)
require_context()
set_profile(profile)
profile()
set_rbac(policy)
rbac_enabled()
set_exempt_roles(roles)
set_deny_write_roles(roles)
set_unconfigured_policy(policy)
set_meta_policy(closed, roles)
schema_datasource(schema_name)
resolve_datasource(schema_name, config=None)
register_with_ctx(defn, ctx)
can_register(ctx)
register_batch(items, ctx)
apply_link_decls(config)
plan_load(config, files)
set_fn(fn_ref, callback)
clear_fns()
build_pipeline(gql, params=None, ctx=None)
plan_query(gql, params=None, ctx=None, route_override=None)
plan_query_one(gql, params=None, ctx=None, route_override=None)
plan_query_with_count(gql, params=None, ctx=None, total=None, route_override=None)
resolve_page(gql, params=None)
restore_sort_order(items, ids, sort=None)
sorts_by_relation(sort=None)
plan_count(model, filter=None, ctx=None, route_override=None)
plan_exists(model, condition=None, route_override=None)
plan_insert(model, data=None, now=0, new_id="", ctx=None, route_override=None)
plan_insert_many(model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)
plan_update(model, condition=None, data=None, options=None, now=0, ctx=None, probe_found=None, probe_doc=None, route_override=None)
plan_remove(model, condition=None, ctx=None, probe_found=None, probe_doc=None, route_override=None)
plan_archive_docs(model, docs=None, now=0, route_override=None)
plan_upsert(model, condition=None, data=None, options=None, now=0, new_id="", ctx=None, route_override=None)
plan_update_many(model, condition=None, data=None, now=0, ctx=None, route_override=None)
plan_mutation(model, data=None, now=0, new_ids=None, ctx=None, route_override=None)
expand_schedule_triggers(ctx=None)
can_read(model, ctx=None)
can_write(model, ctx=None)
should_inject_owner(model, ctx=None)
merge_owner_condition(model, ctx=None, condition=None)
readable_fields(model, ctx=None)
readable_relations(model, ctx=None)
readable_computes(model, ctx=None)
writable_fields(model, ctx=None)
filter_writable_data(model, ctx=None, data=None)
rbac_can(model, action, ctx=None)
rbac_readable_fields(model, ctx=None)
rbac_writable_fields(model, ctx=None)
rbac_row_condition(model, action, ctx=None)
process_node(gql, doc, ctx=None)
prepare_query(postprocess, items, ctx=None)
strip_query(postprocess, items)
apply_write_defaults(model, doc)
async_fn_refs(model, ctx=None)
inject_depends(gql)
strip_dep_injected(inject_info, items)
dialect_translate(backend, cmd)
restore_rows(shape, rows)
schema_from_rows(rows, backend)
merge_schema(base, overlay)
raw_stmt_compile(backend, text, params=None, is_write=None)
local_eval(collections, command)
plan_federated(gql, params=None, ctx=None, ds_config=None)
merge_federated(plan, results)
"""


def method_table():
    table = {}
    for line in METHODS.strip().splitlines():
        name, args = line[:-1].split("(")
        table[name] = "($self" + (", " + args if args else "") + ")"
    return table


def test_text_signatures():
    R = varnel_py.Registry
    table = method_table()
    bound = {n for n in vars(R) if not n.startswith("_")}
    assert bound - set(table) == set()
    assert {n: getattr(R, n).__text_signature__ for n in bound} == {n: table[n] for n in bound}
    assert varnel_py.system_context.__text_signature__ == "()"


def test_every_argument_is_accepted_by_keyword():
    # A keyword the method does not know is refused before the method
    # runs; any other outcome means the names were taken.
    for name, signature in method_table().items():
        method = getattr(varnel_py.Registry(), name, None)
        if method is None:
            continue
        keywords = [a.split("=")[0] for a in signature[1:-1].split(", ")[1:]]
        try:
            method(**{k: None for k in keywords})
        except TypeError as e:
            assert "incompatible function arguments" not in str(e), name
        except Exception:
            pass
