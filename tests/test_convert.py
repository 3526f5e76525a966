"""Python <-> JSON conversion, observed through a function that renders
converted values as JSON text (template variables of resource_compose_url)."""

import pytest

import varnel_py
from conftest import is_fatal


def rendered(value):
    """The JSON text of `value` after conversion (scalars only)."""
    return varnel_py.resource_compose_url("ab", {"pathTemplate": "{v}", "vars": {"v": value}})


@pytest.mark.parametrize("value, text", [
    (True, "true"),
    (False, "false"),
    (1, "1"),
    (-(2**63), "-9223372036854775808"),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (2**64, "1.8446744073709552e+19"),
    (-(2**63) - 1, "-9.223372036854776e+18"),
    (1.5, "1.5"),
    (float("nan"), ""),
    (float("inf"), ""),
    (None, ""),
    ("é", "é"),
])
def test_scalars(value, text):
    assert rendered(value) == text


def test_int_subclasses_are_ints_but_bool_is_not():
    class Big(int):
        pass

    assert rendered(Big(7)) == "7"
    assert rendered(True) == "true"


@pytest.mark.parametrize("value", [10**400, -(10**400)])
def test_integers_beyond_double_raise_type_error(value):
    with pytest.raises(TypeError):
        rendered(value)


@pytest.mark.parametrize("value", [{1, 2}, frozenset(), b"x", object(), 1j])
def test_unsupported_types_raise_type_error(value):
    with pytest.raises(TypeError) as e:
        rendered(value)
    assert str(e.value) == "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"


def test_unsupported_types_nested_in_containers():
    with pytest.raises(TypeError):
        varnel_py.resource_compose_url("ab", {"vars": {"v": [1, (2, {3})]}})


def test_non_str_keys_go_through_str_and_later_duplicates_win():
    cfg = {"pathTemplate": "{1}|{None}|{2.5}", "vars": {1: "a", "1": "b", None: "n", 2.5: "f"}}
    assert varnel_py.resource_compose_url("ab", cfg) == "b|n|f"
    cfg = {"pathTemplate": "{True}", "vars": {True: "t"}}
    assert varnel_py.resource_compose_url("ab", cfg) == "t"
    cfg = {"pathTemplate": "{1}", "vars": {"1": "b", 1: "a"}}
    assert varnel_py.resource_compose_url("ab", cfg) == "a"


def test_tuples_and_subclasses_convert():
    class D(dict):
        pass

    cfg = D(pathTemplate="{v}", vars=D(v="x"))
    assert varnel_py.resource_compose_url("ab", cfg) == "x"
    assert varnel_py.resource_compose_url("ab", ("not", "an", "object")) == "ab"


@pytest.mark.parametrize("wrap", [
    lambda v, i: [v],
    lambda v, i: {"a": v},
    lambda v, i: (v,),
    lambda v, i: [v] if i % 2 else {"a": v},
], ids=["lists", "dicts", "tuples", "mixed"])
def test_deep_nesting_is_refused_not_a_crash(reg, wrap):
    deep = 1
    for i in range(100_000):
        deep = wrap(deep, i)
    calls = [
        lambda: varnel_py.resource_compose_url("ab", deep),
        lambda: reg.local_eval({"c": [{"_id": "1", "v": deep}]}, {"kind": "find", "collection": "c"}),
        lambda: reg.set_rbac({"grants": [deep]}),
        lambda: reg.plan_query("T { a }", {"p": deep}),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="^值的嵌套深度超过上限 512 层$"):
            call()
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(TypeError, match="嵌套深度"):
        varnel_py.resource_compose_url("ab", cyclic)


def test_moderate_nesting_converts():
    nested = "x"
    for _ in range(250):  # 500 levels of containers
        nested = {"a": [nested]}
    assert varnel_py.resource_compose_url("ab", {"extra": nested}) == "ab"


def test_dict_resized_during_conversion_is_fatal():
    d = {}

    class Key:
        def __str__(self):
            d["added"] = 1
            return "k"

    d[Key()] = 1
    d["z"] = 2
    with pytest.raises(BaseException) as e:
        varnel_py.resource_compose_url("ab", d)
    assert is_fatal(e.value)


def test_key_str_failure_propagates():
    class Key:
        def __str__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        varnel_py.resource_compose_url("ab", {Key(): 1})


def test_unencodable_text_raises():
    with pytest.raises(UnicodeEncodeError):
        varnel_py.resource_compose_url("ab", {"x": "\ud800"})


def test_keys_and_deep_values_come_back_intact(reg):
    # Converted keys are shared between calls through a small cache: keys of
    # every length around its word size and limit, non-ASCII and NUL bytes,
    # and far more distinct keys than it holds all come back as they went in,
    # call after call; a value nested past the depth the result is freed
    # bottom-up to comes back whole.
    reg.register({"name": "T", "collection": "t", "fields": {"a": "string"}})
    keys = ["k" * n for n in (1, 7, 8, 9, 16, 47, 48, 49, 200)]
    keys += ["é", "ké" * 30, "a\x00b", "a\x00c"]
    keys += [f"f{i}" for i in range(5000)]
    condition = {k: i for i, k in enumerate(keys)}
    deep = "x"
    for _ in range(150):
        deep = {"d": [deep]}
    condition["deep"] = deep
    for _ in range(2):
        out = reg.build_pipeline("T(condition: @c) { a }", {"c": condition})
        assert out["pipeline"] == [{"$match": condition}]


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize("call, where, text", [
    (lambda r: r.plan_query("T(condition: @c) { a }", {"c": {"a": {"$gte": INF}}}),
     "params.c.a.$gte", "inf"),
    (lambda r: r.build_pipeline("T(condition: @c) { a }", {"c": {"$or": [{"a": 1}, {"a": NAN}]}}),
     "params.c.$or[1].a", "nan"),
    (lambda r: r.plan_count("T", {"a": {"$in": (1, -INF)}}), "filter.a.$in[1]", "-inf"),
    (lambda r: r.plan_exists("T", NAN), "condition", "nan"),
    (lambda r: r.merge_owner_condition("T", None, {"a": INF}), "condition.a", "inf"),
    (lambda r: r.filter_writable_data("T", None, {"a": NAN}), "data.a", "nan"),
    (lambda r: r.apply_write_defaults("T", {"a": [1, INF]}), "doc.a[1]", "inf"),
    (lambda r: r.local_eval({"c": [{"a": 1}, {"a": 1e308}]},
                            {"kind": "find", "collection": "c", "filter": {"a": {"$gte": INF}}}),
     "command.filter.a.$gte", "inf"),
    (lambda r: r.local_eval({"c": []}, {"kind": "insertOne", "collection": "c", "doc": {"a": NAN}}),
     "command.doc.a", "nan"),
    (lambda r: r.local_eval({"c": [{"a": 1}]}, {"kind": "updateMany", "collection": "c",
                                                "update": {"$inc": {"a": -INF}}}),
     "command.update.$inc.a", "-inf"),
])
def test_non_finite_floats_in_conditions_and_written_documents_are_refused(call, where, text):
    reg = varnel_py.Registry()
    reg.register({"name": "T", "collection": "t", "timestamps": False, "fields": {"a": "int"}})
    with pytest.raises(TypeError) as e:
        call(reg)
    assert str(e.value) == (f"{where} 是非有限浮点数 {text}：条件与要写入的文档只接受有限数"
                            "（NaN 与 ±inf 无法按原意比较或存储），请改用有限数或 null")


def test_paging_numbers_stay_lenient(reg):
    # A params entry that is NaN or an infinity reads as absent, as before.
    reg.register({"name": "T", "collection": "t", "fields": {"a": "int"}})
    for value in (INF, NAN):
        assert reg.resolve_page("T", {"pageSize": value}) == reg.resolve_page("T", {"pageSize": None})
        assert (reg.plan_query("T(skip: @s, limit: @l) { a }", {"s": value, "l": value})
                == reg.plan_query("T(skip: @s, limit: @l) { a }", {}))


NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
              "（内部调用请传 {\"internal\": true}）")


def _closed_registry():
    reg = varnel_py.Registry()
    reg.set_meta_policy(True, [])
    return reg


def _requiring_registry():
    reg = varnel_py.Registry()
    reg.register({"name": "T"})
    reg.set_require_context(True)
    return reg


def _text2query_registry():
    reg = varnel_py.Registry()
    reg.register({"name": "T"})
    reg.set_profile("text2query")
    return reg


@pytest.mark.parametrize("call, message, code", [
    (lambda: _closed_registry().register_with_ctx({"name": "A"}, None),
     "ERR_PERMISSION: 无权注册或覆盖定义 A", "permission_denied"),
    (lambda: _requiring_registry().plan_query("T"), NO_CONTEXT, "no_context"),
    (lambda: _text2query_registry().plan_query("T", None, {"internal": True}, {"source": "r"}),
     "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）", "profile_blocked"),
    (lambda: varnel_py.Registry().plan_count("Ghost"), "Schema 未注册: Ghost", "other"),
    (lambda: varnel_py.resource_content_path("a"), 'sha1 非法（长度 < 2）: "a"', "other"),
])
def test_core_errors_are_runtime_errors_with_their_code(call, message, code):
    with pytest.raises(RuntimeError) as e:
        call()
    assert e.value.args == (message,)
    assert e.value.code == code


@pytest.mark.parametrize("override", [None, float("nan"), float("-inf")])
def test_route_override_converting_to_null_is_no_override(override):
    # Under text2query any override is refused, so passing shows there was none.
    reg = _text2query_registry()
    system = varnel_py.system_context()
    assert reg.plan_query("T", None, system, override)["commands"][0]["source"] == "default"
    assert reg.plan_count("T", None, system, override)["source"] == "default"
    assert reg.plan_exists("T", None, override)["source"] == "default"


@pytest.mark.parametrize("call, kind, message", [
    (lambda: varnel_py.Registry().set_profile("a\0b"), ValueError,
     "未知 profile: a\0b（仅 standard / text2query）"),
    (lambda: varnel_py.translate_name("x", "A\0B"), ValueError, "未知命名目标: a\0b"),
    (lambda: varnel_py.detect_conflicts(["a\0b", "ab"]), ValueError,
     'ERR_NAME_CONFLICT:名称 "ab" 与 "a\0b" 归一后相同（ab）'),
    (lambda: varnel_py.Registry().set_unconfigured_policy("a\0b"), RuntimeError,
     "未知 unconfigured_policy: a\0b（仅 open / closed）"),
    (lambda: varnel_py.resource_content_path("\0"), RuntimeError, 'sha1 非法（长度 < 2）: "\0"'),
])
def test_messages_keep_the_text_after_a_nul(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == message


def test_results_nested_past_the_bound_are_refused(reg):
    # Each stage nests the previous value 500 levels further down: ten of
    # them would give a result far deeper than any accepted value. The
    # command is refused with an error, never converted with unbounded
    # recursion.
    path = ".".join(["b"] * 500)
    command = {"kind": "aggregate", "collection": "c",
               "pipeline": [{"$addFields": {path: "$b"}}] * 10}
    with pytest.raises(RuntimeError) as e:
        reg.local_eval({"c": [{"_id": "1", "b": {}}]}, command)
    assert "嵌套" in str(e.value) and "超过上限" in str(e.value)
    assert e.value.code == "other"
    command["pipeline"] = command["pipeline"][:1]
    assert reg.local_eval({"c": [{"_id": "1", "b": {}}]}, command)["result"][0]["b"]


def doubled(leaf, times, wrap):
    """A value that references one object twice at every level: small in
    memory, exponentially large once converted."""
    for _ in range(times):
        leaf = wrap(leaf)
    return leaf


def test_values_referencing_one_object_many_times_are_refused(reg):
    condition = doubled({"a": 1}, 22, lambda s: {"$and": [s, s]})
    pairs = doubled("x", 30, lambda s: [s, s])
    nodes = "^值过大：转换的值超过 10000000 个（同一对象被多处引用时每处都计入），请缩小参数$"
    calls = [
        lambda: reg.build_pipeline("T { a }", {"c": condition}),
        lambda: varnel_py.resource_compose_url("ab", {"x": pairs}),
        lambda: reg.local_eval({"c": [{"_id": 1, "v": pairs}]}, {"kind": "countDocuments", "collection": "c"}),
        lambda: reg.local_eval({"c": [], "o": [{"v": pairs}]}, {"kind": "countDocuments", "collection": "c"}),
        lambda: reg.local_eval({"c": []}, {"kind": "find", "collection": "c", "filter": {"$or": [pairs]}}),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=nodes):
            call()
    # Text counts at every reference too: local_eval refuses it before
    # copying any.
    text = "^值过大：转换的文本超过 2147483648 字节（同一字符串被多处引用时每处都计入），请缩小参数$"
    big = "a" * 10**6
    with pytest.raises(TypeError, match=text):
        reg.local_eval({"c": [{"_id": 1, "s": big}] * 2200}, {"kind": "countDocuments", "collection": "c"})


def test_large_values_within_the_bounds_convert(reg):
    big = "a" * 10**8
    assert reg.local_eval({"c": [{"_id": 1, "s": big}]}, {"kind": "find", "collection": "c"})["result"][0]["s"] == big
    many = list(range(10**6))
    env = reg.local_eval({"c": [{"_id": 1}]}, {"kind": "countDocuments", "collection": "c",
                                               "filter": {"_id": {"$in": many}}})
    assert env["result"] == 1
