"""A Host's part in a query, for the access tests: run a plan's commands
with local_eval (the two-phase protocol included), then finish the
documents with prepare_query / strip_query."""
from test_query import fill_ids


def execute(reg, collections, plan):
    """The documents of a plan, as they come from the store."""
    def run(command):
        return reg.local_eval(collections, command)["result"]

    if plan["mode"] == "two_phase":
        phase1, phase2 = plan["commands"]
        ids = [doc["_id"] for doc in run(phase1)]
        return reg.restore_sort_order(run(fill_ids(phase2, ids)), ids, plan["sort"])["items"]
    return run(plan["commands"][0])


def finish(reg, plan, docs, ctx):
    """The documents as the caller gets them; a plan without a
    post-processing record returns them as they are."""
    if plan["postprocess"] is None:
        return docs
    docs = reg.prepare_query(plan["postprocess"], docs, ctx)["items"]
    return reg.strip_query(plan["postprocess"], docs)["items"]
