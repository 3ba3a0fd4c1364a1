"""Static compile benchmark: a grammar with a shared vocabulary.

Compiles a grammar (demo/json.qvel by default; a .lark or .ebnf file is read
in its own syntax) as a static Constraint again and again, once per pool
size (each in its own child process, since the compile pool's size is
read once per process: QUARVEL_COMPILE_THREADS), and reports the p50, p90
and max compile time, the per-stage times of the compile summary line (their
median over the runs) and the peak memory of the child. The first compile
of a process also prepares the vocabulary and is reported apart. From the
"[l2p]" profile lines of the last compile it also prints, per L2P
partition, the lexer states, the equivalence's classes and the automaton
sizes (L2P_FIELDS); from the "[l1]" lines the TSIDs of every L1 partition,
from the "[global_max_length]" line the classes of the global state
equivalence, and the parser's state count.

`--ti-profile` turns on the L2P timing lines in the child and sums the
total_ms of its terminal-interchangeability context builds
("ti_context_build" and "ti_context_build_c" lines, aborted and skipped ones
included)
per compile (their median over the runs), and prints each L2P partition's
TI classes (its plan line) beside its active terminals. `--ti-off` runs every pool size a
second time with terminal interchangeability off
(QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY=1), beside the first.
"""
import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))


L2P_FIELDS = ("active_terminals", "original_states", "exact_reps", "tsids", "internal_vocab_entries", "nwa_states",
              "dwa_states", "terminal_nwa_build_ms", "total_ms")


L1_FIELDS = ("tsids", "exact_reps")
CONSTRUCTORS = {".qvel": "from_qvel_grammar", ".lark": "from_lark", ".ebnf": "from_ebnf"}


def profile_fields(text, tag):
    for line in text.splitlines():
        if line.startswith(f"[quarvel/profile][{tag}] "):
            yield dict(f.split("=", 1) for f in line.split(" ")[1:] if "=" in f)


def l2p_partitions(text):
    """The L2P lines' figures per partition, with the classes of its TI plan
    (under --ti-profile) beside its active terminals."""
    classes = {f.get("partition"): f.get("classes") for f in profile_fields(text, "terminal_interchangeability_plan")}
    partitions = [{k: fields.get(k) for k in ("partition",) + L2P_FIELDS} for fields in profile_fields(text, "l2p")]
    for partition in partitions:
        if partition["partition"] in classes:
            partition["ti_classes"] = classes[partition["partition"]]
    return partitions


def l1_partitions(text):
    return [{k: fields.get(k) for k in ("partition",) + L1_FIELDS} for fields in profile_fields(text, "l1")]


def global_max_length_reps(text):
    lines = list(profile_fields(text, "global_max_length"))
    return lines[-1].get("reps") if lines else None


def ti_context_ms(text):
    total = 0.0
    for tag in ("ti_context_build", "ti_context_build_c", "ti_context_build_aborted", "ti_context_build_c_aborted",
                "ti_context_build_skipped", "ti_context_build_c_skipped"):
        prefix = f"[quarvel/profile][terminal_interchangeability] {tag} "
        for line in text.splitlines():
            if line.startswith(prefix):
                fields = dict(f.split("=", 1) for f in line[len(prefix):].split(" ") if "=" in f)
                total += float(fields.get("total_ms", 0))
    return total


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def child(args):
    import _quarvel
    import harness
    token_bytes = harness.load_token_bytes(args.vocab)
    end = harness.load_special_tokens(args.vocab)[harness.END_OF_TEXT]
    vocab = _quarvel.Vocab.from_id_to_bytes(token_bytes)
    source = args.grammar.read_text()
    compile_grammar = getattr(_quarvel.Constraint, CONSTRUCTORS.get(args.grammar.suffix, "from_qvel_grammar"))
    log = tempfile.TemporaryFile()
    saved_stderr = os.dup(2)
    times, stages, partitions, l1, global_reps, parser_states, ti_ms = [], [], [], [], None, None, []
    for run in range(args.runs + 1):
        # The summary line goes to standard error: catch it per compile.
        log.seek(0)
        log.truncate()
        os.dup2(log.fileno(), 2)
        start = time.perf_counter()
        constraint = compile_grammar(source, vocab, [end])
        elapsed = (time.perf_counter() - start) * 1000
        os.dup2(saved_stderr, 2)
        log.seek(0)
        text = log.read().decode(errors="replace")
        line = [l for l in text.splitlines() if l.startswith("[quarvel/profile][compile] ")]
        fields = dict(f.split("=", 1) for f in line[-1].split(" ")[1:]) if line else {}
        partitions = l2p_partitions(text)
        l1 = l1_partitions(text)
        global_reps = global_max_length_reps(text)
        parser_states = _quarvel._internal.num_parser_states(constraint)
        if run == 0:
            first = elapsed
            continue
        times.append(elapsed)
        ti_ms.append(ti_context_ms(text))
        stages.append({k: float(v) for k, v in fields.items() if k.endswith("_ms")})
    stage_medians = {k: statistics.median(s[k] for s in stages) for k in stages[0]} if stages else {}
    print(json.dumps({
        "threads": os.environ.get("QUARVEL_COMPILE_THREADS"),
        "first_compile_ms": first,
        "p50_ms": percentile(times, 0.5),
        "p90_ms": percentile(times, 0.9),
        "max_ms": max(times),
        "runs": len(times),
        "stage_median_ms": stage_medians,
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "l2p_partitions": partitions,
        "l1_partitions": l1,
        "global_max_length_reps": global_reps,
        "num_parser_states": parser_states,
        "ti_context_build_ms": statistics.median(ti_ms) if ti_ms else 0.0,
    }))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", default="cl100k_base")
    parser.add_argument("--grammar", type=pathlib.Path, default=REPO / "demo" / "json.qvel",
                        help="a qvel grammar, or a .lark or .ebnf file (read in that syntax)")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--threads", default="8,1", help="pool sizes, comma-separated (default 8,1)")
    parser.add_argument("--json", action="store_true", help="one JSON object per pool size")
    parser.add_argument("--ti-profile", action="store_true", help="sum the TI context build times (L2P timing on)")
    parser.add_argument("--ti-off", action="store_true", help="also run every pool size with TI off")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    runs = [(threads, ti) for threads in args.threads.split(",") for ti in (("on", "off") if args.ti_off else ("on",))]
    for threads, ti in runs:
        env = dict(os.environ, QUARVEL_COMPILE_THREADS=threads, QUARVEL_PROFILE_COMPILE_SUMMARY="1")
        if args.ti_profile:
            env["QUARVEL_PROFILE_L2P_TIMING"] = "1"
        if ti == "off":
            env["QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY"] = "1"
        out = subprocess.run([sys.executable, __file__, "--child", "--vocab", args.vocab, "--grammar", str(args.grammar),
                              "--runs", str(args.runs)], env=env, check=True, capture_output=True, text=True)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        result["ti"] = ti
        if args.json:
            print(json.dumps(result))
            continue
        print(f"threads={threads} ti={ti} runs={result['runs']} p50={result['p50_ms']:.1f} ms p90={result['p90_ms']:.1f} ms "
              f"max={result['max_ms']:.1f} ms first={result['first_compile_ms']:.1f} ms "
              f"peak_rss={result['peak_rss_mb']:.0f} MB ti_context_build_ms={result['ti_context_build_ms']:.3f}")
        top = sorted(result["stage_median_ms"].items(), key=lambda kv: -kv[1])
        print("  stages (median ms): " + " ".join(f"{k}={v:.1f}" for k, v in top if v >= 1.0))
        for partition in result["l2p_partitions"]:
            print("  l2p " + " ".join(f"{k}={v}" for k, v in partition.items()))
        for partition in result["l1_partitions"]:
            print("  l1 " + " ".join(f"{k}={v}" for k, v in partition.items()))
        print(f"  global_max_length_reps={result['global_max_length_reps']} "
              f"num_parser_states={result['num_parser_states']}")


if __name__ == "__main__":
    main()
