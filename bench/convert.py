"""What local_eval's conversions cost per document, beside json.loads of
the same documents as JSON text.

Each figure is the difference between two local_eval calls over the same
collection of N documents, divided by N (best of several runs, in CPU
time of this process, which other work on a shared machine disturbs less
than the wall clock):

- py_to_json, whole: every document converted, as for a command that may
  read other collections. An aggregate whose only stage is a $facet that
  keeps nothing, less a countDocuments over an empty collection.
- py_to_json, checked + 1 key: a countDocuments on one key, as for a
  command whose use of the documents is bounded: every document is checked
  for exact conversion and that one key converted.
- json_to_py: a $facet that keeps every document, less the same $facet
  projected away, so that only handing the documents back counts.

Each for documents whose keys ascend and for the same documents with
their keys in another order. Those fail the check and are converted
whole, and the collection handed back is then made anew: for them the
py_to_json figures include a json_to_py of every document."""

import json
import random
import time

import varnel_py

from local_vs_mongomock import make_docs

N = 50_000


def best(fn, runs=7):
    least = float("inf")
    for _ in range(runs):
        t = time.process_time()
        fn()
        least = min(least, time.process_time() - t)
    return least


def per_doc(seconds):
    return seconds / N * 1e6


def aggregate(*stages):
    return {"kind": "aggregate", "collection": "c", "pipeline": list(stages)}


KEEP_NONE = aggregate({"$facet": {"all": [{"$limit": 0}]}})
KEEP_ALL = aggregate({"$facet": {"all": []}})
KEEP_ALL_DROPPED = aggregate({"$facet": {"all": []}}, {"$project": {"_id": 1}})
ONE_KEY = {"kind": "countDocuments", "collection": "c", "filter": {"age": -1}}


def main():
    reg = varnel_py.Registry()
    docs = make_docs(N, 1)
    rng = random.Random(5)
    shuffled = []
    for d in docs:
        items = list(d.items())
        rng.shuffle(items)
        shuffled.append(dict(items))
    text = json.dumps(docs)
    print(f"{'json.loads':32} {per_doc(best(lambda: json.loads(text))):6.2f} us/doc")
    empty = best(lambda: reg.local_eval({"c": []}, ONE_KEY))
    for label, data in (("keys ascending", docs), ("keys unordered", shuffled)):
        colls = {"c": data}
        run = lambda command: best(lambda: reg.local_eval(colls, command))  # noqa: E731
        whole = per_doc(run(KEEP_NONE) - empty)
        checked = per_doc(run(ONE_KEY) - empty)
        back = per_doc(run(KEEP_ALL) - run(KEEP_ALL_DROPPED))
        print(f"{label}:")
        print(f"  {'py_to_json, whole':30} {whole:6.2f} us/doc")
        print(f"  {'py_to_json, checked + 1 key':30} {checked:6.2f} us/doc")
        print(f"  {'json_to_py':30} {back:6.2f} us/doc")


if __name__ == "__main__":
    main()
