"""Per-step cost of states of one constraint on several Python threads, and where it comes from.

Each schema picked from shared/bench/schemas-public.jsonl is compiled once to
warm the vocabulary's lazily built tables, then, per configuration, again
(fresh, so every configuration starts from the same cold caches): T threads
(default 1, 2, 4, 8), each replaying every instance on its own states, time
every fill_mask and commit_token as `bench_json_schema.py --threads` does.
The configurations set apart the causes a slower step may have:

  shared / own   the T threads share one constraint, or each has its own
                 constraint of the same schema: a cost that stays with own
                 constraints is not the sharing of anything the constraint
                 holds (caches, counters, reference counts);
  handoff / held after each mask the thread digests it with hashlib in one
                 call, which lets go of the interpreter lock (as the
                 end-to-end bench's digest does), so that another thread runs
                 its next step before this one runs its own; or in pieces
                 small enough that hashlib keeps the lock, so that a thread
                 keeps running until the interpreter's switch interval;
  ring           digested as with held, then the thread passes its turn to
                 the next thread and waits for its own: a turn at every step
                 wherever the threads run (a handoff does not hand over when
                 all threads share one core: the digesting thread keeps the
                 core and takes the lock back first);
  free / one core
                 the threads run where the system puts them, or (ring only)
                 all on one core: the same turns, but each call on the core
                 that ran the other threads' calls just before, so what the
                 free ring loses beyond the ring on one core is the price of
                 resuming a thread on a core that idled or ran other work.

Beside the library's calls, a control step (a fixed pure-Python loop) is
timed the same way in every configuration: what the control loses under a
handoff per step is the platform's price of resuming a thread on a core
(caches and branch predictors cold, a wake from idle), which no code of the
library can share or avoid. Context switches (getrusage) and the threads' moves
between cores (/proc) are the process's per step. Every thread's masks are digested per step and compared with the
one-thread replay's; a difference is reported and makes the exit status 1.

    PYTHONPATH=build/python .venv/bin/python bench/e2e/bench_threads.py --every 40
    ... bench_threads.py --name SCHEMA --threads 1,8 --json

Hardware counters (`perf stat -e cache-misses`, `perf c2c`) are read from the
outside when the machine exposes them; a virtual machine often does not.
"""
import argparse
import hashlib
import json
import os
import pathlib
import resource
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import bench_json  # noqa: E402
import bench_json_schema  # noqa: E402
import harness  # noqa: E402

# hashlib lets go of the interpreter lock for 2,048 bytes or more in one call.
HELD_PIECE = 2047
CONTROL_RANGE = 100
# A ring thread that waits this long for its turn takes another thread to have failed.
TURN_WAIT_S = 30.0


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", action="append", default=[], help="this schema (repeatable)")
    parser.add_argument("--every", type=int, default=40, help="without --name, every N-th schema of the file")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--json", action="store_true", help="print one JSON object with every figure")
    return parser.parse_args(argv)


def mask_digest(bitmask, handoff):
    """The mask's SHA-256, in one call that lets go of the interpreter lock
    (`handoff`) or in pieces that keep it."""
    data = memoryview(bitmask).cast("B")
    if handoff:
        return hashlib.sha256(data).digest()
    digest = hashlib.sha256()
    for begin in range(0, len(data), HELD_PIECE):
        digest.update(data[begin:begin + HELD_PIECE])
    return digest.digest()


def control_step():
    return sum(range(CONTROL_RANGE))


class Ring:
    """Turns passed from thread to thread in order, one thread's turn at a
    time; every thread of a configuration replays the same steps, so each
    waits for its turn as often as the others pass it."""

    def __init__(self, count):
        self.turns = [threading.Semaphore(0) for _ in range(count)]
        self.turns[0].release()

    def wait(self, thread):
        if not self.turns[thread].acquire(timeout=TURN_WAIT_S):
            raise RuntimeError("thread %d waited %.0f s for its turn" % (thread, TURN_WAIT_S))

    def pass_on(self, thread):
        self.turns[(thread + 1) % len(self.turns)].release()


def replay(constraint, tests, end_id, lock, timings, ring=None, thread=0):
    """Every instance on a state of its own: per step the mask, its digest
    (with a `ring`, the turn passed on after it), the commit and the control
    step, each library call and the control timed."""
    clock = time.perf_counter_ns
    bitmask = harness.new_bitmask(constraint.mask_len())
    digests = []
    if ring is not None:
        ring.wait(thread)
    try:
        replay_turns(constraint, tests, end_id, lock, timings, ring, thread, clock, bitmask, digests)
    finally:
        if ring is not None:
            ring.pass_on(thread)
    return digests


def replay_turns(constraint, tests, end_id, lock, timings, ring, thread, clock, bitmask, digests):
    for test in tests:
        state = constraint.start()
        for token_id in list(test["tokens"]) + [end_id]:
            before = clock()
            try:
                state.fill_mask(bitmask)
            except ValueError:
                break
            timings["mask"].append(clock() - before)
            digests.append(mask_digest(bitmask, lock == "handoff"))
            if ring is not None:
                ring.pass_on(thread)
                ring.wait(thread)
            before = clock()
            control_step()
            timings["control"].append(clock() - before)
            if not harness.bit_is_set(bitmask, token_id):
                break
            before = clock()
            committed = bench_json.commit_succeeds(state, token_id)
            timings["commit"].append(clock() - before)
            if not committed:
                break


def context_switches():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def migrations():
    """The process's threads' moves between cores so far (Linux; 0 elsewhere)."""
    total = 0
    for sched in pathlib.Path("/proc/self/task").glob("*/sched"):
        try:
            for line in sched.read_text().splitlines():
                if line.startswith("se.nr_migrations"):
                    total += int(line.split(":")[1])
        except OSError:  # a thread that ended meanwhile
            pass
    return total


def run_configuration(compile_fresh, tests, end_id, count, own, lock, one_core):
    """`count` threads of the crew, started together; their timings pooled,
    their masks' digests per thread, the context switches of the run. With
    `one_core` every thread is held to the highest core the process may use
    for the run (the crew is kept, so each gives its placement back after)."""
    constraints = [compile_fresh() for _ in range(count if own else 1)]
    start = threading.Barrier(count)
    timings = [{"mask": [], "commit": [], "control": []} for _ in range(count)]
    digests = [None] * count
    ring = Ring(count) if lock == "ring" else None

    def replay_all(thread):
        placement = os.sched_getaffinity(0)
        if one_core:
            os.sched_setaffinity(0, {max(placement)})  # 0: the calling thread alone
        try:
            start.wait()
            digests[thread] = replay(constraints[thread if own else 0], tests, end_id, lock, timings[thread], ring,
                                     thread)
        finally:
            if one_core:
                os.sched_setaffinity(0, placement)

    crew = bench_json_schema.ThreadCrew.of(count)
    switches, moves = context_switches(), migrations()
    crew.run(replay_all)
    switches, moves = context_switches() - switches, migrations() - moves
    pooled = {kind: [ns for own_timings in timings for ns in own_timings[kind]] for kind in timings[0]}
    return pooled, digests, (switches, moves)


def median_us(samples):
    return sorted(samples)[len(samples) // 2] / 1e3 if samples else 0.0


def percentile_us(samples, share):
    return sorted(samples)[min(len(samples) - 1, int(len(samples) * share))] / 1e3 if samples else 0.0


def main(argv):
    args = parse_arguments(argv)
    import _quarvel
    counts = [int(count) for count in args.threads.split(",")]
    id_to_bytes = harness.load_token_bytes(bench_json_schema.VOCAB)
    end_id = harness.end_of_text_id(bench_json_schema.VOCAB)
    vocab = _quarvel.Vocab.from_id_to_bytes(id_to_bytes)
    configurations = [(count, own, lock, False) for lock in ("handoff", "held") for own in (False, True)
                      for count in counts if count > 1 or not own]
    configurations += [(count, False, "ring", one_core) for one_core in (False, True) for count in counts
                       if not one_core or hasattr(os, "sched_setaffinity")]
    pooled = {configuration: {"mask": [], "commit": [], "control": []} for configuration in configurations}
    switches = {configuration: [0, 0] for configuration in configurations}
    schemas = differences = 0
    with open(harness.shared_dir() / "bench" / "schemas-public.jsonl") as lines:
        for index, line in enumerate(lines):
            entry = json.loads(line)
            if args.name and entry["name"] not in args.name or not args.name and index % args.every != 0:
                continue
            schema_text = json.dumps(entry["schema"])

            def compile_fresh():
                return bench_json_schema.compile_schema(_quarvel, _quarvel.DynamicConstraint, schema_text, vocab,
                                                        end_id, {})

            warm = compile_fresh()
            if warm is None:
                continue
            schemas += 1
            reference = replay(warm, entry["tests"], end_id, "held", {"mask": [], "commit": [], "control": []})
            for configuration in configurations:
                timings, digests, run_switches = run_configuration(compile_fresh, entry["tests"], end_id,
                                                                   *configuration)
                differences += sum(digest != reference for digest in digests)
                switches[configuration][0] += run_switches[0]
                switches[configuration][1] += run_switches[1]
                for kind, samples in timings.items():
                    pooled[configuration][kind].extend(samples)
    rows = []
    for configuration in configurations:
        count, own, lock, one_core = configuration
        timings = pooled[configuration]
        alone = pooled[(1, False, lock, False)]
        steps = max(1, len(timings["mask"]))
        row = {"threads": count, "constraint": "own" if own else "shared", "lock": lock,
               "placement": "one core" if one_core else "free", "steps": len(timings["mask"]),
               "switches_per_step": round(switches[configuration][0] / steps, 3),
               "migrations_per_step": round(switches[configuration][1] / steps, 3)}
        for kind in ("mask", "commit", "control"):
            row[kind + "_p50_us"] = round(median_us(timings[kind]), 2)
            row[kind + "_p90_us"] = round(percentile_us(timings[kind], 0.9), 2)
            row[kind + "_ratio"] = round(median_us(timings[kind]) / max(1e-9, median_us(alone[kind])), 2)
        rows.append(row)
    if args.json:
        print(json.dumps({"schemas": schemas, "mask_differences": differences, "rows": rows}, indent=1))
    else:
        print("%d schemas; each ratio is the p50 over that of one thread with the same lock, placed freely" % schemas)
        print("threads constraint lock     placement switches/step moves/step  mask p50 (ratio)  commit p50 (ratio)  "
              "control p50 (ratio)")
        for row in rows:
            print("%7d %-10s %-8s %-9s %13.2f %10.2f  %7.2f (%4.2f)    %7.2f (%4.2f)     %7.2f (%4.2f)" % (
                row["threads"], row["constraint"], row["lock"], row["placement"], row["switches_per_step"],
                row["migrations_per_step"], row["mask_p50_us"],
                row["mask_ratio"], row["commit_p50_us"], row["commit_ratio"], row["control_p50_us"],
                row["control_ratio"]))
        print("mask differences from one thread: %d" % differences)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
