import subprocess
import sys
import textwrap

# Run in a child process under an address-space limit a little above what it
# holds after setting up, so that every call below runs out of memory: in
# argument conversion, in the core, or both. Each must raise MemoryError and
# leave the registry answering as before.
CHILD = textwrap.dedent("""
    import resource
    import varnel_py

    reg = varnel_py.Registry()
    reg.register({"name": "User", "fields": {"name": "string", "x": "string"}})
    reg.set_rbac({"grants": [{"role": "r", "model": "User", "actions": ["read"]}]})
    state = lambda: (reg.list(), reg.rbac_enabled(), reg.plan_query("User { name }"))
    before = state()
    docs = {"c": [{"_id": i, "k": 1, "pad": "p" * 2000} for i in range(316)]}
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (200 << 20),) * 2)
    big = ["a" * 1000] * 3_000_000  # 3 GB once converted
    cond = {"c": {"x": {"$in": big}}}
    calls = [
        lambda: varnel_py.resource_compose_url("ab", {"x": big}),
        lambda: reg.build_pipeline("User(condition: @c) { name }", cond),
        lambda: reg.plan_query("User(condition: @c) { name }", cond),
        lambda: reg.local_eval(docs, {"kind": "find", "collection": "c", "filter": cond["c"]}),
        lambda: reg.local_eval(docs, {"kind": "updateMany", "collection": "c", "filter": {},
                                      "update": {"$set": {"y": big}}}),
        lambda: reg.register({"name": "Big", "fields": {"x": "string"}, "extra": big}),
        lambda: reg.set_rbac({"grants": [{"role": "r", "model": "User", "actions": big}]}),
        lambda: reg.prepare_query(None, big),
        # 99 856 copies of a 2 kB document made by the core itself.
        lambda: reg.local_eval(docs, {"kind": "aggregate", "collection": "c", "pipeline": [
            {"$lookup": {"from": "c", "localField": "k", "foreignField": "k", "as": "j"}}]}),
    ]
    for call in calls:
        try:
            call()
            print("returned")
        except MemoryError:
            print("MemoryError")
    print(state() == before)
""")


def test_out_of_memory_raises_memory_error_and_keeps_the_registry():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError"] * 9 + ["True"]
