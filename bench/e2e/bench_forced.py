"""Times `forced()` at every step of replays, on the public schemas and on the JSON grammar.

Each schema of shared/bench/schemas-public.jsonl is compiled as a
DynamicConstraint (with --static also as a Constraint, timed on its own);
every instance is replayed token by token and `forced()` is called before
each commit. The JSON grammar (demo/json.qvel) replays the schemas' documents
the same way. Reports the cost per call (all calls, and the calls that
returned tokens, also per forced token), and a SHA-256 of every forced list
in order, so that two builds can be shown to force the same tokens:
--digest-out writes the digests per schema, --compare-digests lists the
schemas whose forced lists differ.
"""
import argparse
import hashlib
import json
import multiprocessing
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import bench_json  # noqa: E402
import harness  # noqa: E402

VOCAB = "cl100k_base"
JSON_GRAMMAR_NAME = "<json grammar>"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=100, help="schemas to run (0: all; default 100)")
    parser.add_argument("--docs", type=int, default=100, help="documents on the JSON grammar (0: none; default 100)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--static", action="store_true", help="also time the static Constraint of each schema")
    parser.add_argument("--json", action="store_true", help="print one JSON object with every figure")
    parser.add_argument("--digest-out", type=pathlib.Path, metavar="FILE",
                        help="write {schema name: digest of its forced lists} as JSON")
    parser.add_argument("--compare-digests", nargs=2, type=pathlib.Path, metavar=("A", "B"),
                        help="print the schemas whose forced digests differ and exit 1 if any do")
    return parser.parse_args(argv)


_WORKER = {}


def worker_init(end_token_text):
    import _quarvel

    id_to_bytes = harness.load_token_bytes(VOCAB)
    end_id = harness.end_of_text_id(VOCAB)
    _WORKER.update(quarvel=_quarvel, end_id=end_id,
                   vocab=_quarvel.Vocab.from_id_to_bytes(bench_json.vocab_bytes(id_to_bytes, end_id, end_token_text)))


def replay_forced(constraint, instances, end_id, digest, samples):
    """Calls forced() before every commit of every instance; `samples` gets
    (ns, number of tokens returned) per call."""
    for tokens in instances:
        state = constraint.start()
        for token_id in list(tokens) + [end_id]:
            before = time.perf_counter_ns()
            forced = state.forced()
            samples.append((time.perf_counter_ns() - before, len(forced)))
            digest.update((",".join(map(str, forced)) + "\n").encode("ascii"))
            try:
                state.commit_token(token_id)
            except ValueError:
                break
            if state.is_complete() and token_id == end_id:
                break
        digest.update(b"|\n")


def run_schema(line):
    _quarvel, vocab, end_id = _WORKER["quarvel"], _WORKER["vocab"], _WORKER["end_id"]
    entry = json.loads(line)
    schema_text = json.dumps(entry["schema"])
    result = {"name": entry["name"], "dynamic": [], "static": []}
    instances = [test["tokens"] for test in entry["tests"]]
    for road, constraint_class in (("dynamic", _quarvel.DynamicConstraint), ("static", _quarvel.Constraint)):
        if road == "static" and not _WORKER.get("static"):
            continue
        try:
            constraint = constraint_class.from_json_schema(schema_text, vocab, [end_id])
        except BaseException as error:  # the internal-error class derives from BaseException
            if not isinstance(error, (ValueError, MemoryError)) and type(error).__name__ != "InternalError":
                raise
            result[road + "_refused"] = str(error)[:200]
            continue
        digest = hashlib.sha256()
        replay_forced(constraint, instances, end_id, digest, result[road])
        result[road + "_digest"] = digest.hexdigest()
    return result


def run_json_grammar(docs):
    _quarvel, vocab, end_id = _WORKER["quarvel"], _WORKER["vocab"], _WORKER["end_id"]
    constraint = _quarvel.DynamicConstraint.from_qvel_grammar(harness.json_grammar_text(), vocab, [end_id])
    samples = []
    digest = hashlib.sha256()
    instances = [tokens for _, _, tokens in bench_json.documents(docs, 0, None)]
    replay_forced(constraint, instances, end_id, digest, samples)
    return {"name": JSON_GRAMMAR_NAME, "dynamic": samples, "dynamic_digest": digest.hexdigest(), "static": []}


def static_init(end_token_text, static):
    worker_init(end_token_text)
    _WORKER["static"] = static


def summary(samples):
    """Per-call cost in microseconds: all calls, the calls that returned
    tokens, and those per forced token."""
    out = {"calls": len(samples), "all_us": harness.time_summary_us([ns for ns, _ in samples])}
    returning = [(ns, count) for ns, count in samples if count]
    out["returning_calls"] = len(returning)
    out["returning_us"] = harness.time_summary_us([ns for ns, _ in returning])
    out["per_forced_token_us"] = harness.time_summary_us([ns // count for ns, count in returning])
    return out


def main(argv):
    args = parse_arguments(argv)
    if args.compare_digests:
        first, second = (json.loads(path.read_text()) for path in args.compare_digests)
        differing = sorted(name for name in set(first) | set(second) if first.get(name) != second.get(name))
        for name in differing:
            print("differs: %s" % name)
        print("%d schemas compared, %d differ" % (len(set(first) | set(second)), len(differing)))
        return 1 if differing else 0
    lines = []
    path = harness.shared_dir() / "bench" / "schemas-public.jsonl"
    with open(path, encoding="utf-8") as source:
        for line in source:
            lines.append(line)
            if args.limit and len(lines) >= args.limit:
                break
    load = os.getloadavg()
    started = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(args.jobs, static_init, (False, args.static)) as pool:
        json_result = pool.apply_async(run_json_grammar, (args.docs,)) if args.docs else None
        results = list(pool.imap(run_schema, lines))
        if json_result is not None:
            json_result = json_result.get()
    report = {"load_average_before": [round(x, 2) for x in load],
              "load_average_after": [round(x, 2) for x in os.getloadavg()],
              "seconds": round(time.perf_counter() - started, 1), "schemas": len(results)}
    digests = {}
    for road in ("dynamic", "static"):
        samples = [sample for result in results for sample in result[road]]
        if samples:
            report["schemas_" + road] = summary(samples)
        for result in results:
            if result.get(road + "_digest"):
                digests["%s/%s" % (road, result["name"])] = result[road + "_digest"]
    if json_result is not None:
        report["json_grammar"] = summary(json_result["dynamic"])
        digests["dynamic/" + JSON_GRAMMAR_NAME] = json_result["dynamic_digest"]
    report["forced_digest"] = hashlib.sha256(json.dumps(digests, sort_keys=True).encode()).hexdigest()
    if args.digest_out:
        args.digest_out.write_text(json.dumps(digests, sort_keys=True, indent=0))
    if args.json:
        print(json.dumps(report, indent=1))
    else:
        print("load average %s -> %s, %.1f s" % (report["load_average_before"], report["load_average_after"],
                                                 report["seconds"]))
        for key in ("schemas_dynamic", "schemas_static", "json_grammar"):
            if key in report:
                part = report[key]
                print("%s: %d calls, all: %s" % (key, part["calls"], harness.format_summary(part["all_us"])))
                print("  returning tokens: %d calls: %s" % (part["returning_calls"],
                                                            harness.format_summary(part["returning_us"])))
                print("  per forced token: %s" % harness.format_summary(part["per_forced_token_us"]))
        print("forced digest %s" % report["forced_digest"])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
