"""Cost per call of Registry.plan_query on the four query shapes of
build_pipeline.py, beside json.loads of the returned plan's JSON text in the
same run: the floor of just materialising what the call returns (CPU time
of this process). Planning should cost no more than twice that floor."""

import json

from build_pipeline import SHAPES, per_call, registry


def main():
    reg = registry()
    print(f"{'shape':36} {'mode':>10} {'plan_query':>11} {'loads(plan)':>12} {'ratio':>6}")
    for label, gql, params in SHAPES:
        plan = reg.plan_query(gql, params)
        text = json.dumps(plan)
        planned = per_call(lambda: reg.plan_query(gql, params))
        loads = per_call(lambda: json.loads(text))
        print(f"{label:36} {plan['mode']:>10} {planned:9.2f}us {loads:10.2f}us {planned / loads:6.2f}")


if __name__ == "__main__":
    main()
