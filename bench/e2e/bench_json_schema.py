"""End-to-end benchmark of the JSON Schema import on real-world schemas.

Reads shared/bench/schemas-public.jsonl in place. Per schema: compile
DynamicConstraint.from_json_schema (the schema as JSON text, <|endoftext|> as
end token) on cl100k_base, or count the refusal by its reason; replay every
valid instance token by token (mask bit set, commit, complete at the end) and
every invalid one until a token's bit is clear (its commit must fail too) or
to the end (where it must not be complete). Compiles and replays run in
worker processes with a per-schema timeout, so a crash or a hang is counted
and named, never fatal to the run.

Exits 1 when a schema crashes or times out, or a mask bit and a commit
disagree.
"""
import argparse
import json
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import re
import resource
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import bench_json  # noqa: E402
import harness  # noqa: E402

VOCAB = "cl100k_base"  # the vocabulary of the instances' own token lists
NAMES_KEPT = 20


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=0, help="schemas to run (0: all)")
    parser.add_argument("--name", action="append", default=[], help="run only this schema (repeatable)")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds per schema (compile and replays)")
    parser.add_argument("--json", action="store_true", help="print one JSON object with every figure")
    return parser.parse_args(argv)


def schema_lines(names, limit):
    path = harness.shared_dir() / "bench" / "schemas-public.jsonl"
    wanted = set(names)
    count = 0
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if wanted and json.loads(line)["name"] not in wanted:
                continue
            yield line
            count += 1
            if limit and count >= limit:
                return


_LOCATION = re.compile(r"#\S*: ")
_QUOTED = re.compile(r"\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'")
_NUMBER = re.compile(r"(?<![\w.])-?\d+(?:\.\d+)?(?![\w.])")


def refusal_reason(message):
    """The message with its location and quoted values taken out, so that
    refusals of one kind count together."""
    first = message.splitlines()[0] if message else ""
    first = _LOCATION.sub("", first, count=1)
    first = _QUOTED.sub("\"...\"", first)
    return _NUMBER.sub("N", first)


class Worker:
    """One child process with its vocabulary loaded; it serves one schema at
    a time so that the parent can time it out."""

    def __init__(self, context):
        self.connection, child = context.Pipe()
        self.process = context.Process(target=worker_main, args=(child,), daemon=True)
        self.process.start()
        child.close()
        self.busy_with = None
        self.started = 0.0

    def send(self, index, line):
        self.connection.send((index, line))
        self.busy_with = index
        self.started = time.monotonic()

    def stop(self):
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.connection.close()


def worker_main(connection):
    import _quarvel

    id_to_bytes = harness.load_token_bytes(VOCAB)
    end_id = harness.end_of_text_id(VOCAB)
    vocab = _quarvel.Vocab.from_id_to_bytes(id_to_bytes)
    id_count = max(max(id_to_bytes), end_id) + 1
    while True:
        try:
            index, line = connection.recv()
        except EOFError:
            return
        connection.send(run_schema(_quarvel, vocab, end_id, id_count, index, line))


def run_schema(_quarvel, vocab, end_id, id_count, index, line):
    entry = json.loads(line)
    result = {"index": index, "name": entry["name"], "category": entry.get("category", "")}
    started = time.perf_counter()
    try:
        constraint = _quarvel.DynamicConstraint.from_json_schema(json.dumps(entry["schema"]), vocab, [end_id])
    except BaseException as error:  # the module's internal-error class derives from BaseException
        if not isinstance(error, ValueError) and type(error).__name__ != "InternalError":
            raise
        result["refused"] = "%s: %s" % (type(error).__name__, refusal_reason(str(error)))
        result["message"] = str(error)[:300]
        return result
    result["compile_ms"] = (time.perf_counter() - started) * 1e3
    bitmask = harness.new_bitmask(constraint.mask_len())
    oracle = bench_json.Oracle(constraint, 0, 0, 0, id_count, end_id)
    timings = {"mask": [], "commit": []}
    instances = []
    for number, test in enumerate(entry["tests"]):
        where = {"schema": entry["name"], "instance": number}
        try:
            reason = bench_json.replay(constraint, bitmask, test["tokens"], end_id, timings, oracle, where)
        except ValueError as error:
            reason = "error: %s" % error
        instances.append({"valid": bool(test["valid"]), "accepted": reason is None, "reason": reason})
    result["instances"] = instances
    result["mismatches"] = oracle.mismatches[:NAMES_KEPT]
    result["mismatch_count"] = len(oracle.mismatches)
    result["mask_ns"] = timings["mask"]
    result["commit_ns"] = timings["commit"]
    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return result


def run_all(lines, jobs, timeout):
    """Results in schema order; a crashed or timed-out schema gets an
    `outcome` entry instead of a result."""
    context = multiprocessing.get_context("spawn")
    pending = list(enumerate(lines))
    pending.reverse()
    results = {}
    workers = [Worker(context) for _ in range(min(jobs, len(pending)) or 1)]
    names = {index: json.loads(line)["name"] for index, line in pending}
    try:
        while pending or any(worker.busy_with is not None for worker in workers):
            for slot, worker in enumerate(workers):
                if worker.busy_with is None and pending:
                    worker.send(*pending.pop())
            ready = multiprocessing.connection.wait([w.connection for w in workers if w.busy_with is not None],
                                                    timeout=1.0)
            now = time.monotonic()
            for slot, worker in enumerate(workers):
                if worker.busy_with is None:
                    continue
                index = worker.busy_with
                outcome = None
                if worker.connection in ready:
                    try:
                        results[index] = worker.connection.recv()
                        worker.busy_with = None
                        continue
                    except (EOFError, ConnectionError):
                        outcome = "crashed (exit code %s)" % worker.process.exitcode
                elif now - worker.started > timeout:
                    outcome = "timed out after %.0f s" % timeout
                elif not worker.process.is_alive():
                    outcome = "crashed (exit code %s)" % worker.process.exitcode
                if outcome is not None:
                    worker.stop()
                    if outcome.startswith("crashed"):
                        outcome = "crashed (exit code %s)" % worker.process.exitcode
                    results[index] = {"index": index, "name": names[index], "outcome": outcome}
                    workers[slot] = Worker(context)
    finally:
        for worker in workers:
            worker.stop()
    return [results[index] for index in sorted(results)]


def summarize(results):
    refused, crashed, timed_out, failing = {}, [], [], []
    counts = dict(valid_accepted=0, validation_errors=0, invalid_rejected=0, invalidation_errors=0)
    compile_ms, mask_ns, commit_ns, mismatches = [], [], [], []
    all_right = compiled = 0
    peak = 0.0
    slow_compiles, slow_masks = [], []
    for result in results:
        if "outcome" in result:
            (crashed if result["outcome"].startswith("crashed") else timed_out).append(
                {"schema": result["name"], "outcome": result["outcome"]})
            continue
        if "refused" in result:
            refused.setdefault(result["refused"], []).append(result["name"])
            continue
        compiled += 1
        compile_ms.append(result["compile_ms"])
        slow_compiles.append((result["compile_ms"], result["name"]))
        if result["mask_ns"]:
            slow_masks.append((max(result["mask_ns"]) / 1e3, result["name"]))
        mask_ns.extend(result["mask_ns"])
        commit_ns.extend(result["commit_ns"])
        mismatches.extend(result["mismatches"])
        peak = max(peak, result["peak_rss_mib"])
        right = result["mismatch_count"] == 0
        for number, instance in enumerate(result["instances"]):
            if instance["valid"]:
                key = "valid_accepted" if instance["accepted"] else "validation_errors"
            else:
                key = "invalidation_errors" if instance["accepted"] else "invalid_rejected"
            counts[key] += 1
            if key in ("validation_errors", "invalidation_errors"):
                right = False
                failing.append({"schema": result["name"], "instance": number, "kind": key,
                                "reason": instance["reason"] or "accepted"})
        all_right += right
    schemas = len(results)
    return {
        "schemas": schemas,
        "compiled": compiled,
        "refused": sum(len(names) for names in refused.values()),
        "refused_by_reason": {reason: {"count": len(names), "schemas": names[:NAMES_KEPT]}
                              for reason, names in sorted(refused.items(), key=lambda item: -len(item[1]))},
        "crashed": crashed,
        "timed_out": timed_out,
        **counts,
        "mask_commit_mismatches": len(mismatches),
        "first_mismatches": mismatches[:NAMES_KEPT],
        "all_right": all_right,
        "all_right_share": round(all_right / schemas, 4) if schemas else 0.0,
        "compile_ms": bench_json.rounded(percentiles([value * 1e6 for value in compile_ms], 1e6)),
        "mask_us": bench_json.rounded(percentiles(mask_ns, 1e3)),
        "commit_us": bench_json.rounded(percentiles(commit_ns, 1e3)),
        "peak_rss_mib": round(peak, 1),
        "failing_instances": failing,
        "slowest_compiles_ms": [[name, round(ms, 1)] for ms, name in sorted(slow_compiles, reverse=True)[:NAMES_KEPT]],
        "slowest_masks_us": [[name, round(us, 1)] for us, name in sorted(slow_masks, reverse=True)[:NAMES_KEPT]],
    }


def percentiles(samples_ns, unit_ns):
    """p50/p90/p99/max of nanosecond samples in the given unit."""
    summary = harness.time_summary_us(samples_ns, (50, 90, 99))
    return {key: value * 1e3 / unit_ns for key, value in summary.items()}


def print_report(report):
    print("schemas %d, compiled %d, refused %d, crashed %d, timed out %d" % (
        report["schemas"], report["compiled"], report["refused"], len(report["crashed"]), len(report["timed_out"])))
    print("valid accepted %d, validation errors %d; invalid rejected %d, invalidation errors %d" % (
        report["valid_accepted"], report["validation_errors"], report["invalid_rejected"],
        report["invalidation_errors"]))
    print("schemas compiled with every instance right: %d (%.1f%%)" % (
        report["all_right"], 100.0 * report["all_right_share"]))
    print("mask/commit mismatches: %d" % report["mask_commit_mismatches"])
    print("compile (ms): %s" % harness.format_summary(report["compile_ms"]))
    print("mask (us):    %s" % harness.format_summary(report["mask_us"]))
    print("commit (us):  %s" % harness.format_summary(report["commit_us"]))
    print("peak RSS of a worker: %.1f MiB" % report["peak_rss_mib"])
    print("refused by reason:")
    for reason, entry in report["refused_by_reason"].items():
        print("  %5d  %s" % (entry["count"], reason))
    print("slowest compiles (ms): %s" % ", ".join("%s %.0f" % tuple(e) for e in report["slowest_compiles_ms"][:5]))
    print("slowest masks (us): %s" % ", ".join("%s %.0f" % tuple(e) for e in report["slowest_masks_us"][:5]))
    for entry in report["crashed"] + report["timed_out"]:
        print("  %s: %s" % (entry["schema"], entry["outcome"]))


def main(argv):
    args = parse_arguments(argv)
    lines = list(schema_lines(args.name, args.limit))
    report = summarize(run_all(lines, args.jobs, args.timeout))
    if args.json:
        print(json.dumps(report, ensure_ascii=False))
    else:
        print_report(report)
    bad = report["crashed"] or report["timed_out"] or report["mask_commit_mismatches"]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
