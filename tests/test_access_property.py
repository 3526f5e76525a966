"""Read access under random stores, rules and callers: every query path is
planned, run over local_eval as a Host would and finished with
prepare_query / strip_query, and what comes back is checked against the
read rules by a model of them written here. A refusal (permission denied)
is always acceptable; anything returned must be allowed, and the rows and
members a caller may read must all arrive. On failure the seed and the case
are printed."""
import json
import random

import pytest

import host
import varnel_py

USERS = ["u1", "u2", "u3"]
ROLES = ["r1", "r2"]
EXEMPT = "root"
FIELDS = ["f0", "f1"]
MODEL_RULES = [None, ["creator"], ["r1"], ["creator", "r1"], []]
MEMBER_RULES = [None, None, ["creator"], ["r2"], ["creator", "r2"], []]
CONTEXTS = [
    None, {"internal": True}, {"userId": "u1", "roles": [EXEMPT]},
    {}, {"roles": ["r1"]}, {"userId": ""}, {"userId": 7}, {"userid": "u1"},
]


def random_context(rng):
    if rng.random() < 0.3:
        return rng.choice(CONTEXTS)
    ctx = {"userId": rng.choice(USERS)}
    roles = rng.sample(ROLES, rng.randint(0, 2))
    if roles:
        ctx["roles"] = roles
    return ctx


class Store:
    """Two or three models M0.. with fields f0 (string) and f1 (int), a
    link to any document, and per other model a to-one relation one<j>
    (link -> _id) and a to-many relation many<j> (_id <- link)."""

    def __init__(self, rng):
        self.posture = rng.choice(["open", "closed"])
        self.models = {}
        self.data = {}
        count = rng.randint(2, 3)
        names = [f"M{i}" for i in range(count)]
        ids = {n: [f"{n}d{k}" for k in range(rng.randint(3, 5))] for n in names}
        every_id = [i for n in names for i in ids[n]]
        for n in names:
            targets = [t for t in names if t != n]
            rel_to = rng.choice(targets)
            model = {
                "name": n, "collection": n.lower(), "timestamps": False,
                "read": rng.choice(MODEL_RULES),
                "fields": {"link": "string", "createdBy": "string"},
                "relations": {}, "computes": {},
            }
            for f in FIELDS:
                model["fields"][f] = {"type": "string" if f == "f0" else "int",
                                      "read": rng.choice(MEMBER_RULES)}
            for t in targets:
                model["relations"][f"one{t}"] = {"model": t, "type": "one", "localField": "link",
                                                  "foreignField": "_id", "read": rng.choice(MEMBER_RULES)}
                model["relations"][f"many{t}"] = {"model": t, "foreignField": "link",
                                                   "read": rng.choice(MEMBER_RULES)}
            model["computes"] = {
                "cnt": {"agg": {"$count": f"many{rel_to}"}, "read": rng.choice(MEMBER_RULES)},
                "top": {"agg": {"$max": f"many{rel_to}.f0"}, "read": rng.choice(MEMBER_RULES)},
                "fx": {"type": "string", "fn": True, "depends": ["f1"], "read": rng.choice(MEMBER_RULES)},
            }
            self.models[n] = model
            docs = []
            for i in ids[n]:
                doc = {"_id": i, "f0": rng.choice("abc"), "f1": rng.randint(1, 3),
                       "link": rng.choice(every_id)}
                if rng.random() < 0.9:
                    doc["createdBy"] = rng.choice(USERS)
                docs.append(doc)
            self.data[n.lower()] = docs
        self.rbac = None
        if rng.random() < 0.5:
            grants = []
            for role in rng.sample(ROLES, rng.randint(1, 2)):
                grant = {"role": role, "model": rng.choice(names + ["*"]), "actions": ["read"]}
                if rng.random() < 0.4:
                    grant["readFields"] = rng.sample(FIELDS + ["link", "cnt", "top", "fx"], rng.randint(1, 4))
                if rng.random() < 0.4:
                    grant["ownerOnly"] = True
                if rng.random() < 0.3:
                    grant["condition"] = {"f1": rng.randint(1, 3)}
                grants.append(grant)
            self.rbac = {"mode": "overlay", "grants": grants}

    def registry(self):
        reg = varnel_py.Registry()
        for model in self.models.values():
            reg.register(model)
        reg.set_unconfigured_policy(self.posture)
        reg.set_exempt_roles([EXEMPT])
        if self.rbac is not None:
            reg.set_rbac(self.rbac)
        reg.set_fn("fx", lambda doc: f"x{doc.get('f1')}")
        return reg

    def docs(self, model):
        return self.data[self.models[model]["collection"]]

    def describe(self):
        return json.dumps({"models": list(self.models.values()), "posture": self.posture,
                           "rbac": self.rbac, "data": self.data}, sort_keys=True)


class Rules:
    """The read rules, as a caller meets them."""

    def __init__(self, store, ctx):
        self.store = store
        self.ctx = ctx

    def roles(self):
        roles = self.ctx.get("roles")
        roles = [r for r in roles if isinstance(r, str)] if isinstance(roles, list) else []
        if roles:
            return roles
        role = self.ctx.get("role")
        return [role] if isinstance(role, str) else [""]

    def user(self):
        uid = self.ctx.get("userId")
        return uid if isinstance(uid, str) and uid else None

    def privileged(self):
        return self.ctx is None or bool(self.ctx.get("internal")) or EXEMPT in self.roles()

    def evaluate(self, rule, doc):
        """A rule judged on one document."""
        if self.privileged():
            return True
        if not rule:
            return self.store.posture == "open"
        if any(r in rule for r in self.roles()):
            return True
        return "creator" in rule and self.user() is not None and doc.get("createdBy") == self.user()

    def member(self, rule, doc):
        """A field, relation or compute rule: unset reads as allowed."""
        return rule is None or self.evaluate(rule, doc)

    def grants(self, model):
        """The role policy's read grants governing the caller on the model, or None."""
        if self.store.rbac is None or self.privileged():
            return None
        mine = [g for g in self.store.rbac["grants"]
                if g["role"] in self.roles() and g["model"] in (model, "*")]
        return mine or None

    def rbac_row(self, model, doc):
        grants = self.grants(model)
        if grants is None:
            return True
        for g in grants:
            owner = not g.get("ownerOnly") or (self.user() is not None and doc.get("createdBy") == self.user())
            cond = all(k in doc and doc[k] == v for k, v in g.get("condition", {}).items())
            if owner and cond:
                return True
        return False

    def rbac_member(self, model, name):
        grants = self.grants(model)
        if grants is None or any("readFields" not in g for g in grants):
            return True
        return any(name in g["readFields"] for g in grants)

    def row(self, model, doc):
        return self.evaluate(self.store.models[model]["read"], doc) and self.rbac_row(model, doc)

    def counted(self, model, doc):
        """A row a count counts: the owner and row conditions, no model-level check."""
        rule = self.store.models[model]["read"]
        owner = (not self.privileged() and rule is not None and "creator" in rule
                 and not any(r in rule for r in self.roles() if r != "creator"))
        if owner and (self.user() is None or doc.get("createdBy") != self.user()):
            return False
        return self.rbac_row(model, doc)

    def field(self, model, name, doc):
        return (self.member(self.store.models[model]["fields"][name]["read"], doc)
                and self.rbac_member(model, name))

    def compute(self, model, name, doc):
        return (self.member(self.store.models[model]["computes"][name]["read"], doc)
                and self.rbac_member(model, name))

    def relation(self, model, name, doc):
        return self.member(self.store.models[model]["relations"][name]["read"], doc)

    def related(self, model, relation, doc, rows=None):
        """The documents of a relation the caller's lookup joins: those it
        reads, or those `rows` admits."""
        rel = self.store.models[model]["relations"][relation]
        target = rel["model"]
        docs = self.store.docs(target)
        if rel.get("type") == "one":
            joined = [d for d in docs if d["_id"] == doc.get("link")]
        else:
            joined = [d for d in docs if d.get("link") == doc["_id"]]
        return target, [d for d in joined if (rows or self.row)(target, d)]


class Case:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.seed = seed
        self.store = Store(self.rng)
        self.reg = self.store.registry()
        self.log = []

    def run(self, command):
        return self.reg.local_eval(self.store.data, command)["result"]

    def execute(self, plan):
        return host.execute(self.reg, self.store.data, plan)

    def finish(self, plan, docs, ctx):
        return host.finish(self.reg, plan, docs, ctx)

    def attempt(self, what, call):
        """The result of a planning call, or None when it is refused."""
        self.log.append(what)
        try:
            return call()
        except RuntimeError as e:
            if getattr(e, "code", None) != "permission_denied":
                raise
            return None

    def query(self, gql, params, ctx):
        plan = self.attempt((gql, params, ctx), lambda: self.reg.plan_query(gql, params, ctx))
        return None if plan is None else self.finish(plan, self.execute(plan), ctx)

    def fail(self, message):
        pytest.fail(f"seed {self.seed}: {message}\ncalls: {self.log}\nstore: {self.store.describe()}")


def check_document(case, rules, model, doc, fields, relations, computes, exact):
    """A returned document holds only what the caller may read, and, when
    `exact`, everything selected that it may read."""
    stored = next(d for d in case.store.docs(model) if d["_id"] == doc["_id"])
    fields = [f for f in fields if f != "_id"]
    expected = {"_id"}
    expected |= {f for f in fields if f in stored and rules.field(model, f, stored)}
    expected |= {c for c in computes if rules.compute(model, c, stored)}
    expected |= {r for r in relations if rules.relation(model, r, stored)}
    keys = set(doc)
    if not keys <= expected or (exact and keys != expected):
        case.fail(f"{model} {stored} came back as {doc}; allowed {sorted(expected)}")
    for f in fields:
        if f in doc and doc[f] != stored[f]:
            case.fail(f"{model} {stored}: {f} came back as {doc[f]}")
    for r, sub in relations.items():
        if r not in doc:
            continue
        target, joined = rules.related(model, r, stored)
        got = doc[r] if isinstance(doc[r], list) else [doc[r]] if doc[r] is not None else []
        allowed = {d["_id"]: d for d in joined}
        for rd in got:
            if rd.get("_id") not in allowed:
                case.fail(f"{model} {stored}: {r} holds {rd}; the caller reads {sorted(allowed)}")
            check_document(case, rules, target, rd, sub, {}, [], exact)
        if exact and sorted(d["_id"] for d in got) != sorted(allowed):
            case.fail(f"{model} {stored}: {r} holds {got}; the caller reads {sorted(allowed)}")


def check_aggregate_computes(case, rules, model, doc, computes):
    """cnt and top are read over the related documents the caller reads,
    and their field on every one of them."""
    stored = next(d for d in case.store.docs(model) if d["_id"] == doc["_id"])
    for name in computes:
        if name not in doc or name == "fx":
            continue
        definition = case.store.models[model]["computes"][name]["agg"]
        relation = next(iter(definition.values())).split(".")[0]
        if not rules.relation(model, relation, stored):
            case.fail(f"{model} {stored}: {name} aggregates {relation}, which the caller may not read there")
        target, joined = rules.related(model, relation, stored)
        if name == "cnt":
            if doc[name] != len(joined):
                case.fail(f"{model} {stored}: cnt {doc[name]}, expected {len(joined)}")
        else:
            for rd in joined:
                if not rules.field(target, "f0", rd):
                    case.fail(f"{model} {stored}: top reads f0 of {rd}, which the caller may not read")
            values = [rd["f0"] for rd in joined]
            if doc[name] != (max(values) if values else None):
                case.fail(f"{model} {stored}: top {doc[name]}, expected from {values}")


def plain_queries(case, model, rules, ctx):
    rng = case.rng
    fields = rng.sample(FIELDS, rng.randint(1, 2))
    computes = rng.sample(["cnt", "top", "fx"], rng.randint(0, 2))
    rels = [r for r in case.store.models[model]["relations"]]
    # Related documents keep their _id only when it is selected.
    relations = {r: ["_id"] + rng.sample(FIELDS, rng.randint(1, 2))
                 for r in rng.sample(rels, rng.randint(0, 2))}
    selection = " ".join(fields + computes + [f"{r} {{ {' '.join(sub)} }}" for r, sub in relations.items()])
    allowed = sorted(d["_id"] for d in case.store.docs(model) if rules.row(model, d))

    # Plain, then paged (two-phase when a to-many relation is selected).
    for gql, params, ids in [
        (f"{model}(sort: @s) {{ {selection} }}", {"s": {"_id": 1}}, allowed),
        (f"{model}(sort: @s, limit: @l) {{ {selection} }}", {"s": {"_id": -1}, "l": 2},
         sorted(allowed, reverse=True)[:2]),
    ]:
        docs = case.query(gql, params, ctx)
        if docs is None:
            continue
        if [d["_id"] for d in docs] != ids:
            case.fail(f"{gql} gave {[d['_id'] for d in docs]}, expected {ids}")
        for doc in docs:
            check_document(case, rules, model, doc, fields, relations, computes, exact=True)
            check_aggregate_computes(case, rules, model, doc, computes)

    # A counted page and a count.
    plan = case.attempt(("count", model, ctx),
                        lambda: case.reg.plan_query_with_count(f"{model}(sort: @s) {{ f0 }}",
                                                               {"s": {"_id": 1}, "page": 0, "pageSize": 2}, ctx))
    counted = sum(1 for d in case.store.docs(model) if rules.counted(model, d))
    if plan is not None:
        items = [d["_id"] for d in case.finish(plan, case.execute(plan), ctx)]
        if items != allowed[:2] or case.run(plan["countCommand"]) != len(allowed):
            case.fail(f"counted page {items} of {case.run(plan['countCommand'])}, expected {allowed}")
    command = case.attempt(("plan_count", model, ctx), lambda: case.reg.plan_count(model, None, ctx))
    if command is not None and case.run(command) != counted:
        case.fail(f"plan_count counted {case.run(command)}, expected {counted}")


def predicate_queries(case, model, rules, ctx):
    relation = case.rng.choice([r for r in case.store.models[model]["relations"] if r.startswith("many")])
    gql = f"{model}(condition: @c, sort: @s) {{ f0 }}"
    docs = case.query(gql, {"c": {relation: {"$exists": True}}, "s": {"_id": 1}}, ctx)
    if docs is None:
        return
    # A predicate tests the related rows under their owner and row
    # conditions; the target's read rule is not consulted.
    expected = [d["_id"] for d in case.store.docs(model)
                if rules.row(model, d) and rules.related(model, relation, d, rules.counted)[1]]
    if sorted(d["_id"] for d in docs) != sorted(expected):
        case.fail(f"{gql} over {relation} gave {[d['_id'] for d in docs]}, expected {expected}")
    for doc in docs:
        check_document(case, rules, model, doc, ["f0"], {}, [], exact=True)


def group_queries(case, model, rules, ctx):
    rng = case.rng
    rows = [d for d in case.store.docs(model) if rules.row(model, d)]
    field = rng.choice(FIELDS)
    one = rng.choice([r for r in case.store.models[model]["relations"] if r.startswith("one")])
    # By a field, an accumulator over a field, by a field of a to-one relation.
    for group, select in [
        ({"by": [field], "agg": {"c": {"$count": "*"}}}, [field, "c"]),
        ({"agg": {"m": {"$max": field}}}, ["m"]),
        ({"by": [f"{one}.f0"], "agg": {"c": {"$count": "*"}}}, [f"{one}.f0", "c"]),
    ]:
        gql = f"{model}(group: @g) {{ {' '.join(select)} }}"
        docs = case.query(gql, {"g": group}, ctx)
        if docs is None:
            continue
        if "by" in group and "." in group["by"][0]:
            values = []
            for d in rows:
                target, joined = rules.related(model, one, d)
                for rd in joined:
                    if not rules.relation(model, one, d) or not rules.field(target, "f0", rd):
                        case.fail(f"{gql} grouped on f0 of {rd}, which the caller may not read through {d}")
                values.append(joined[0]["f0"] if joined else None)
            key = select[0]
        else:
            for d in rows:
                if not rules.field(model, field, d):
                    case.fail(f"{gql} aggregated {field} of {d}, which the caller may not read")
            values = [d[field] for d in rows]
            key = field
        if "m" in select:
            expected = [{"m": max(values) if values else None}]
            if docs != expected:
                case.fail(f"{gql} gave {docs}, expected {expected}")
        else:
            got = {json.dumps(dig(d, key)): d["c"] for d in docs}
            want = {}
            for v in values:
                want[json.dumps(v)] = want.get(json.dumps(v), 0) + 1
            if got != want:
                case.fail(f"{gql} gave {docs}, expected counts {want}")


def dig(doc, path):
    """The value at a dotted path, written flat or nested."""
    if path in doc:
        return doc[path]
    for part in path.split("."):
        doc = doc.get(part) if isinstance(doc, dict) else None
    return doc


def pass_through(case, model, rules, ctx):
    gql = f"{model}(pipeline: @p) {{ f0 f1 }}"
    docs = case.query(gql, {"p": [{"$addFields": {"createdBy": "u1"}}, {"$match": {}}]}, ctx)
    if docs is not None and not rules.privileged():
        case.fail(f"{gql} ran for {ctx}")


CASES = 200


@pytest.mark.parametrize("block", range(4))
def test_no_path_around_the_read_rules(block):
    for seed in range(block * CASES, (block + 1) * CASES):
        case = Case(seed)
        for _ in range(3):
            ctx = random_context(case.rng)
            rules = Rules(case.store, ctx)
            model = case.rng.choice(list(case.store.models))
            for path in (plain_queries, predicate_queries, group_queries, pass_through):
                path(case, model, rules, ctx)
