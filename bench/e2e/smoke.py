"""A quick end-to-end check of the dynamic constraint on the JSON grammar:
replays 10 documents with the mask checked against fresh-replay commits on
every other step, replays a few on the static constraint beside the dynamic
one with the end token given its text in the vocabulary, then samples two
documents with the demo. Exits non-zero on any failure. Run with the built module on PYTHONPATH:

    PYTHONPATH=build/python .venv/bin/python bench/e2e/smoke.py
"""
import contextlib
import io
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "demo"))
sys.path.insert(0, str(HERE))
import bench_json  # noqa: E402
import json_demo  # noqa: E402

DOCUMENTS = 10
ORACLE_EVERY = 2
STATIC_DOCUMENTS = 4
DEMO_SEEDS = (0, 1)


def main():
    problems = []
    args = bench_json.parse_arguments(["--limit", str(DOCUMENTS), "--max-doc-tokens", "200",
                                       "--check-oracle", str(ORACLE_EVERY)])
    report = bench_json.run(args)
    bench_json.print_report(report)
    if report["documents"] != DOCUMENTS:
        problems.append("replayed %d documents, expected %d" % (report["documents"], DOCUMENTS))
    if bench_json.failed(report):
        problems.append("the replay found rejected documents or oracle mismatches")

    args = bench_json.parse_arguments(["--static", "--end-token-text", "--limit", str(STATIC_DOCUMENTS),
                                       "--max-doc-tokens", "120", "--check-oracle", str(ORACLE_EVERY)])
    report = bench_json.run(args)
    bench_json.print_report(report)
    if report["documents"] != STATIC_DOCUMENTS:
        problems.append("replayed %d documents on the static constraint, expected %d" % (
            report["documents"], STATIC_DOCUMENTS))
    if bench_json.failed(report):
        problems.append("the static replay with the end token's text found rejected documents, oracle "
                        "mismatches or static/dynamic differences")

    for seed in DEMO_SEEDS:
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            status = json_demo.main(["--seed", str(seed)])
        if status != 0:
            problems.append("the demo with seed %d exited %d:\n%s" % (seed, status, output.getvalue()))
        else:
            lines = [line for line in output.getvalue().splitlines() if line.startswith("tokens:")]
            print("demo seed %d: %s" % (seed, "; ".join(lines)))

    for problem in problems:
        print("smoke: FAILED: " + problem, file=sys.stderr)
    if not problems:
        print("smoke: passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
