"""The compute-callback table (set_fn / clear_fns) and the bridge that calls
the callbacks for the core: error texts, sharing with policy views and
re-entrant callbacks."""
import pytest

import varnel_py

UNSUPPORTED = "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
TABLE_BUSY = "计算回调表正被进行中的调用占用"


@pytest.fixture
def shop(reg):
    reg.register({"name": "Item", "timestamps": False, "fields": {"qty": "int"},
                  "computes": {"price": {"type": "any", "fn": True}}})
    return reg


def price_of(reg, doc=None):
    return reg.apply_write_defaults("Item", doc or {"qty": 2})["price"]


def test_signatures():
    assert varnel_py.Registry.set_fn.__text_signature__ == "($self, fn_ref, callback)"
    assert varnel_py.Registry.clear_fns.__text_signature__ == "($self)"


def test_set_replaces_and_clear_removes(shop):
    shop.set_fn("price", lambda d: 1)
    shop.set_fn("price", lambda d: d["qty"] * 10)
    assert price_of(shop) == 20
    shop.clear_fns()
    with pytest.raises(RuntimeError) as e:
        price_of(shop)
    assert str(e.value) == "计算列 price 未注册同步实现"
    assert e.value.code == "other"


def test_fn_ref_must_be_text(shop):
    with pytest.raises(TypeError, match="fn_ref"):
        shop.set_fn(1, lambda d: 1)


class Outer:
    class Failure(Exception):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def raise_(exc):
    def callback(doc):
        raise exc
    return callback


@pytest.mark.parametrize("callback, message", [
    (raise_(ValueError("bad")), "ValueError: bad"),
    (raise_(Outer.Failure("deep")), "Outer.Failure: deep"),
    (raise_(Unprintable()), "Unprintable: <exception str() failed>"),
    (lambda d: {1, 2}, UNSUPPORTED),
    (lambda d: 10 ** 400, None),  # TypeError of an integer out of range
    (42, "TypeError: 'int' object is not callable"),
    (lambda: 1, None),  # wrong arity: the call's own TypeError
])
def test_callback_failures_become_error_texts(shop, callback, message):
    shop.set_fn("price", callback)
    with pytest.raises(RuntimeError) as e:
        price_of(shop)
    if message is None:
        assert str(e.value).startswith("TypeError: ")
    else:
        assert str(e.value) == message
    # Nothing is left pending, and the table is free again.
    shop.set_fn("price", lambda d: 1)
    assert price_of(shop) == 1


class Halt(BaseException):
    pass


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Halt("x")])
def test_exceptions_outside_exception_propagate_unchanged(shop, exc):
    shop.set_fn("price", raise_(exc))
    with pytest.raises(BaseException) as e:
        price_of(shop)
    assert e.value is exc
    # Nothing is left pending, and the table is free again.
    shop.set_fn("price", lambda d: 1)
    assert price_of(shop) == 1


@pytest.mark.parametrize("result, value", [
    ((1, "a"), [1, "a"]),
    ({1: "x", "b": (2,)}, {"1": "x", "b": [2]}),
    (float("nan"), None),
    (None, None),
    (2 ** 63, 2 ** 63),
])
def test_callback_results_are_converted(shop, result, value):
    shop.set_fn("price", lambda d: result)
    assert price_of(shop) == value


def test_callback_result_referencing_one_object_many_times_is_refused(shop):
    pairs = "x"
    for _ in range(30):
        pairs = [pairs, pairs]
    shop.set_fn("price", lambda d: pairs)
    with pytest.raises(RuntimeError, match="^TypeError: 值过大：转换的值超过 10000000 个"):
        price_of(shop)
    shop.set_fn("price", lambda d: 1)
    assert price_of(shop) == 1


def test_callback_receives_the_document(shop):
    seen = []
    shop.set_fn("price", lambda d: seen.append(d) or 0)
    shop.apply_write_defaults("Item", {"qty": 3, "tags": ("a",)})
    assert seen == [{"qty": 3, "tags": ["a"]}]


def test_table_shared_between_base_and_views(shop):
    view = shop.with_policy({"profile": "text2query"})
    view.set_fn("price", lambda d: "from view")
    assert price_of(shop) == "from view"
    shop.set_fn("price", lambda d: "from base")
    assert price_of(view) == "from base"
    view.with_policy({}).clear_fns()
    with pytest.raises(RuntimeError, match="计算列 price 未注册同步实现"):
        price_of(shop)


def test_independent_registries_have_their_own_tables(shop):
    other = varnel_py.Registry()
    other.set_fn("price", lambda d: 1)
    with pytest.raises(RuntimeError, match="未注册同步实现"):
        price_of(shop)


def reenter_with(shop, action):
    """Runs a compute whose callback does `action(doc)`; returns the error."""
    shop.set_fn("price", action)
    with pytest.raises(RuntimeError) as e:
        price_of(shop)
    return str(e.value)


def test_reentering_the_same_registry_fails_at_once(shop):
    message = reenter_with(shop, lambda d: shop.set_fn("x", len))
    assert message.startswith("RuntimeError: ") and "already borrowed" in message
    message = reenter_with(shop, lambda d: shop.clear_fns())
    assert "already borrowed" in message
    # A lender on the same object finds the table held.
    message = reenter_with(shop, lambda d: shop.apply_write_defaults("Item", {}))
    assert message.startswith("RuntimeError: " + TABLE_BUSY)
    message = reenter_with(shop, lambda d: shop.process_node("Item { qty }", {}))
    assert TABLE_BUSY in message
    message = reenter_with(shop, lambda d: shop.prepare_query(None, []))
    assert TABLE_BUSY in message


def test_reentering_through_a_view_sharing_the_table_fails_at_once(shop):
    view = shop.with_policy({})
    for action in (lambda d: view.set_fn("x", len), lambda d: view.clear_fns(),
                   lambda d: view.apply_write_defaults("Item", {}),
                   lambda d: view.process_node("Item { qty }", {})):
        assert TABLE_BUSY in reenter_with(shop, action)
    # The table is free again afterwards.
    view.set_fn("price", lambda d: 5)
    assert price_of(shop) == 5


def test_callbacks_may_use_methods_that_do_not_lend_the_table(shop):
    other = varnel_py.Registry()
    other.register({"name": "Item", "timestamps": False, "fields": {"qty": "int"},
                    "computes": {"price": {"type": "any", "fn": True}}})
    other.set_fn("price", lambda d: 3)
    shop.set_fn("price", lambda d: [shop.has("Item"), shop.can_read("Item"), price_of(other)])
    assert price_of(shop) == [True, True, 3]


def test_another_thread_finds_the_table_busy_and_does_not_wait(shop):
    """While one thread's callback runs, the interpreter may switch to
    another thread; a call of that thread needing the table fails at once
    instead of waiting for a holder that needs the interpreter back."""
    import threading
    view = shop.with_policy({})
    started, release = threading.Event(), threading.Event()
    shop.set_fn("price", lambda d: started.set() or release.wait(30) and 1)
    results = []
    worker = threading.Thread(target=lambda: results.append(price_of(shop)))
    worker.start()
    started.wait(30)
    try:
        for action in (lambda: view.set_fn("x", len),
                       lambda: view.process_node("Item { qty }", {})):
            with pytest.raises(RuntimeError, match=TABLE_BUSY):
                action()
    finally:
        release.set()
        worker.join()
    assert results == [1]
