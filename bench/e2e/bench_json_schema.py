"""End-to-end benchmark of the JSON Schema import on real-world schemas.

Reads shared/bench/schemas-public.jsonl in place. Per schema: compile
DynamicConstraint.from_json_schema (the schema as JSON text, <|endoftext|> as
end token) on cl100k_base, or count the refusal by its reason; replay every
valid instance token by token (mask bit set, commit, complete at the end) and
every invalid one until a token's bit is clear (its commit must fail too) or
to the end (where it must not be complete). Compiles and replays run in
worker processes with a per-schema timeout, so a crash or a hang is counted
and named, never fatal to the run.

Errors are explained where the README's list allows it: a valid instance
refused is replayed again, rewritten with plain escapes, plain numbers or its
members in declared order, and the first rewrite accepted names the cause;
an invalid
instance accepted is counted under every construct of its schema that the
import does not enforce in full (a scan of the schema), and is an
invalidation error proper when there is none.

With --static each schema is also compiled with `Constraint.from_json_schema`
and the instances replay on that static constraint, a `DynamicConstraint` of
the same schema beside it: at every step the two masks must be equal bit for
bit, the end token's bit must equal the outcome of its commit and both must
agree on `is_complete`; each difference is reported with its schema,
instance and step. The counts and times are then those of the static
constraint. With --end-token-text the vocabulary gives the end token its
text (as one built from a tokenizer's whole id-to-text map does), which must
change nothing: the end token stands for the end alone.

With --json or --digest-out every schema gets digests of its replays (its
masks; its commit outcomes, `is_complete` after each commit and each
instance's ending), so that two builds can be shown to compute the same:
--compare-digests lists the schemas whose digests differ. --interleave and
--threads replay the instances again on a fresh constraint as several
sequences at once (see their help) and compare each sequence's masks with
the one-sequence replay's. --load saves each compiled constraint, loads the
saved bytes back and replays the instances on the loaded constraint, its
masks compared with the compiled one's; it reports the saved size, the save
and load times and each schema's load time against its compile time.

Exits 1 when a schema crashes or times out, a mask bit and a commit
disagree, (with --static) a static mask differs from the dynamic one, or an
interleaved, threaded or loaded sequence's masks differ from the one-sequence
replay's.
"""
import argparse
import decimal
import hashlib
import json
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import queue
import re
import resource
import sys
import threading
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
    # Long enough for the slowest real schema (a closed object of 130 optional
    # members, six instances of 1,400 tokens: about two minutes of masks);
    # a hang still ends here.
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds per schema (compile and replays)")
    parser.add_argument("--json", action="store_true", help="print one JSON object with every figure")
    parser.add_argument("--static", action="store_true",
                        help="replay on Constraint.from_json_schema, its masks compared with the dynamic ones")
    parser.add_argument("--end-token-text", action="store_true",
                        help="give the end token its text (%s) in the vocabulary" % harness.END_OF_TEXT)
    parser.add_argument("--digest-out", type=pathlib.Path, metavar="FILE",
                        help="write {schema name: digest of its masks, commit outcomes and is_complete} as JSON")
    parser.add_argument("--compare-digests", nargs=2, type=pathlib.Path, metavar=("A", "B"),
                        help="print the schemas whose digests differ between two --digest-out files and exit 1 if "
                             "any do (runs nothing else)")
    parser.add_argument("--interleave", type=int, default=0, metavar="N",
                        help="also replay each schema's instances as N sequences of a fresh constraint advanced "
                             "round-robin (mask, then commit, of each in turn, as a batch decoder does; instances "
                             "cycled when fewer than N) and report their mask and commit times beside the "
                             "one-sequence times of the same steps")
    parser.add_argument("--lockstep", action="store_true",
                        help="with --interleave, start every sequence at its instance's beginning (by default the "
                             "k-th of N starts k/N of the way in, its earlier tokens committed untimed)")
    parser.add_argument("--threads", type=int, default=0, metavar="T",
                        help="also replay each schema's instances on T Python threads sharing one fresh "
                             "constraint, each thread with its own states replaying every instance, and report "
                             "their mask and commit times; every call holds the interpreter lock, so this "
                             "measures the sharing of the library's caches between states used from several "
                             "threads, not a parallel speed-up (a call that another thread ran inside is timed on "
                             "its thread's CPU clock)")
    parser.add_argument("--threads-own", action="store_true",
                        help="with --threads, give each thread a fresh constraint of its own (compiled alike) "
                             "instead of sharing one: what the threads then still lose against one sequence is "
                             "not the sharing of anything a constraint holds but the machine's price of the "
                             "threads taking turns (each call on a core that idled while the others ran)")
    parser.add_argument("--load", action="store_true",
                        help="also save each compiled constraint, load the saved bytes back with the vocabulary "
                             "(as a server that ships a constraint from a compiling worker does) and replay the "
                             "instances on the loaded constraint; reports the saved size, the save and load times "
                             "and the load time over the compile time per schema, and compares the loaded "
                             "constraint's masks with the compiled one's and its saved bytes with the first save's")
    parser.add_argument("--saved-digest-out", type=pathlib.Path, metavar="FILE",
                        help="with --load, write {schema name: SHA-256 of its saved bytes} as JSON (compare two "
                             "with --compare-digests)")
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


# Subschema positions: keyword -> how its value holds schemas.
_ONE = ("additionalProperties", "additionalItems", "not", "if", "then", "else", "propertyNames", "contains",
        "unevaluatedProperties", "unevaluatedItems")
_LIST = ("allOf", "anyOf", "oneOf", "prefixItems")
_MAP = ("properties", "patternProperties", "$defs", "definitions", "dependentSchemas")
# Format names that constrain a string; any other adds no constraint.
_CHECKED_FORMATS = {"uri", "email", "ipv4", "ipv6", "hostname", "date", "date-time", "uuid"}


def subschemas(node):
    """The schemas directly below a schema object, in document order."""
    for key, value in node.items():
        if key in _ONE or (key == "items" and isinstance(value, dict)):
            yield value
        elif (key in _LIST or key == "items") and isinstance(value, list):
            yield from value
        elif key in _MAP and isinstance(value, dict):
            yield from value.values()
        elif key == "dependencies" and isinstance(value, dict):
            yield from (v for v in value.values() if isinstance(v, dict))


def schema_objects(schema):
    """Every schema object of a document (definitions included), visited with
    an explicit stack."""
    pending = [schema]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            yield node
            pending.extend(reversed(list(subschemas(node))))


def resolve(root, node):
    """A local reference's target, or the node itself."""
    seen = 0
    while isinstance(node, dict) and isinstance(node.get("$ref"), str) and node["$ref"].startswith("#") and seen < 8:
        target = root
        for token in node["$ref"][1:].split("/")[1:]:
            token = token.replace("~1", "/").replace("~0", "~")
            if isinstance(target, dict) and token in target:
                target = target[token]
            elif isinstance(target, list) and token.isdigit() and int(token) < len(target):
                target = target[int(token)]
            else:
                return node
        node, seen = target, seen + 1
    return node


def _open_property_only(root, branch):
    branch = resolve(root, branch)
    return (isinstance(branch, dict) and "properties" in branch and branch.get("additionalProperties", True) is not False
            and not branch.get("required") and set(branch) <= {"type", "properties", "title", "description", "$comment"})


def _integer_multiple_dropped(node):
    step = node.get("multipleOf")
    if not isinstance(step, int) or isinstance(step, bool) or step <= 1:
        return False
    low = node.get("minimum", node.get("exclusiveMinimum"))
    high = node.get("maximum", node.get("exclusiveMaximum"))
    if not all(isinstance(bound, (int, float)) and not isinstance(bound, bool) for bound in (low, high)):
        return True
    return (high - low) / step > 2048


def _node_constructs(root, node):
    """The constructs of one schema object that the import does not enforce
    in full (the list of the README's "does not do" section)."""
    if "if" in node:
        yield "if/then/else ignored"
    if node.get("uniqueItems") is True:
        yield "uniqueItems ignored"
    if isinstance(node.get("oneOf"), list) and len(node["oneOf"]) > 1:
        yield "oneOf read as anyOf"
    if "not" in node and "allOf" in node:
        yield "not beside allOf ignored"
    if "minProperties" in node or "maxProperties" in node:
        yield "minProperties/maxProperties outside the counted forms"
    fmt = node.get("format")
    if isinstance(fmt, str):
        if fmt not in _CHECKED_FORMATS:
            yield "format without a check"
        elif "pattern" not in node and ("minLength" in node or "maxLength" in node):
            yield "format beside length bounds"
    for key in ("anyOf", "oneOf"):
        branches = node.get(key)
        if isinstance(branches, list) and len(branches) > 1 and all(_open_property_only(root, b) for b in branches):
            names = [set(resolve(root, b)["properties"]) for b in branches]
            if not set.intersection(*names):
                yield "anyOf of property-only open objects"
    members = node.get("allOf")
    if isinstance(members, list) and members:
        targets = [resolve(root, m) for m in members] + ([node] if "properties" in node else [])
        targets = [t for t in targets if isinstance(t, dict)]
        if any(k in t for t in targets for k in ("anyOf", "oneOf", "allOf", "if", "not")) or len(
                {json.dumps(t.get("type"), sort_keys=True) for t in targets if "type" in t}) > 1:
            yield "allOf members lowered as an alternative"
        if any(t.get("additionalProperties") is False for t in targets) and sum("properties" in t for t in targets) > 1:
            yield "allOf merged objects unite their property lists"
    if isinstance(node.get("$ref"), str) and len(set(node) - {"$ref", "description", "title", "$comment"}) > 0:
        target = resolve(root, node)
        if isinstance(target, dict) and (target.get("additionalProperties") is False or "properties" in node):
            yield "allOf merged objects unite their property lists"
    patterns = node.get("patternProperties")
    if isinstance(patterns, dict) and patterns and (len(patterns) > 1 or "properties" in node):
        yield "patternProperties keys that two patterns match"
    if isinstance(patterns, dict) and patterns and ("dependencies" in node or "dependentRequired" in node):
        yield "dependencies beside patternProperties ignored"
    if node.get("type") == "integer" and _integer_multiple_dropped(node):
        yield "integer multipleOf dropped for its range"


def unenforced_constructs(schema):
    """The sorted names of the constructs a schema holds that the import
    reads more widely than a validator: an invalid instance it accepts is
    counted under them, not as an invalidation error proper."""
    found = set()
    for node in schema_objects(schema):
        found.update(_node_constructs(schema, node))
    return sorted(found)


def object_layouts(root, node, keys, members_first, depth=0):
    """The schema objects that lay out an object with these keys at `node`,
    in the order their declarations come in the merged object: a
    reference's target where the reference stands, the `allOf` members
    before or after the node's own declarations, and of each `anyOf` or
    `oneOf` the branch that declares most of the keys."""
    node = resolve(root, node)
    if not isinstance(node, dict) or depth > 16:
        return []
    members = []
    if isinstance(node.get("$ref"), str):
        members += object_layouts(root, {"$ref": node["$ref"]}, keys, members_first, depth + 1)
    for member in node.get("allOf", []) if isinstance(node.get("allOf"), list) else ():
        members += object_layouts(root, member, keys, members_first, depth + 1)
    layouts = members + [node] if members_first else [node] + members
    for key in ("anyOf", "oneOf"):
        branches = [object_layouts(root, branch, keys, members_first, depth + 1)
                    for branch in node.get(key, []) if isinstance(node.get(key), list)]
        if branches:
            layouts += max(branches, key=lambda branch: len(keys & declared_names(branch)))
    return layouts


def declared_names(layouts):
    return {name for layout in layouts if isinstance(layout.get("properties"), dict) for name in layout["properties"]}


def member_schema(layouts, name):
    for layout in layouts:
        properties = layout.get("properties")
        if isinstance(properties, dict) and name in properties:
            return properties[name]
    for layout in layouts:
        for pattern, value in (layout.get("patternProperties") or {}).items():
            try:
                if re.search(pattern, name):
                    return value
            except re.error:
                pass
    for layout in layouts:
        if isinstance(layout.get("additionalProperties"), dict):
            return layout["additionalProperties"]
    return True


def in_declared_order(value, node, root, members_first):
    """The value with every object's members in the order its schema
    declares them (undeclared members after, as they stood), following the
    schema down through properties, items and references. With
    `members_first` None the order is kept."""
    if members_first is None:
        return value
    if isinstance(value, list):
        layouts = object_layouts(root, node, set(), members_first)
        items = next((l["items"] for l in layouts if isinstance(l.get("items"), dict)), True)
        prefix = next((l.get("prefixItems") or l["items"] for l in layouts
                       if isinstance(l.get("prefixItems") or l.get("items"), list)), [])
        return [in_declared_order(item, prefix[i] if i < len(prefix) else items, root, members_first)
                for i, item in enumerate(value)]
    if not isinstance(value, dict):
        return value
    layouts = object_layouts(root, node, set(value), members_first)
    ranks = {}
    for layout in layouts:
        for name in layout.get("properties", {}) if isinstance(layout.get("properties"), dict) else ():
            ranks.setdefault(name, len(ranks))
    names = sorted(value, key=lambda name: ranks.get(name, len(ranks)))
    return {name: in_declared_order(value[name], member_schema(layouts, name), root, members_first) for name in names}


def plain_number(written):
    """A number in the import's one form: no exponent, no "-0"."""
    if "e" in written or "E" in written:
        written = format(decimal.Decimal(written), "f")
    return written[1:] if re.fullmatch(r"-0(?:\.0*)?", written) else written


def rewritten_text(text, schema, members_first, plain_numbers):
    """The instance written again in the one layout, its strings with the
    writer's escapes only, its members in declared order (see
    `in_declared_order`), and its numbers as written or in plain form."""
    numbers = []

    def keep(written):
        numbers.append(plain_number(written) if plain_numbers else written)
        return "\0%d\0" % (len(numbers) - 1)

    value = json.loads(text, parse_int=keep, parse_float=keep, parse_constant=keep)
    written = json.dumps(in_declared_order(value, schema, schema, members_first), ensure_ascii=False,
                         separators=(", ", ": "))
    return re.sub(r'"\\u0000(\d+)\\u0000"', lambda match: numbers[int(match.group(1))], written)


def accepts_text(constraint, data, end_id):
    state = constraint.start()
    try:
        state.commit_bytes(data)
        state.commit_token(end_id)
    except ValueError:
        return False
    return state.is_complete()


# Rewrites of a refused valid instance, tried in order: the first that the
# constraint accepts names the cause.
_REWRITES = (("escape form", None, False), ("number form", None, True),
             ("member order", True, False), ("member order", False, False),
             ("member order", True, True), ("member order", False, True))


def explain_rejection(constraint, schema, text, end_id):
    """Why a valid instance is refused, where the cause is one the README
    names: it writes an escape or a number in a form the import does not
    take, or its members stand in another order than the declared one (the
    order the import enforces). A cause holds only when the instance
    rewritten without it is accepted; None when no rewrite is."""
    for cause, members_first, plain_numbers in _REWRITES:
        try:
            rewritten = rewritten_text(text, schema, members_first, plain_numbers)
        except (ValueError, RecursionError):
            continue
        if rewritten != text and accepts_text(constraint, rewritten.encode("utf-8"), end_id):
            return cause
    return None


class Worker:
    """One child process with its vocabulary loaded; it serves one schema at
    a time so that the parent can time it out."""

    def __init__(self, context, options):
        self.connection, child = context.Pipe()
        self.process = context.Process(target=worker_main, args=(child, options), daemon=True)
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


def worker_main(connection, options):
    import _quarvel

    id_to_bytes = harness.load_token_bytes(VOCAB)
    end_id = harness.end_of_text_id(VOCAB)
    vocab = _quarvel.Vocab.from_id_to_bytes(bench_json.vocab_bytes(id_to_bytes, end_id, options["end_token_text"]))
    id_count = max(max(id_to_bytes), end_id) + 1
    while True:
        try:
            index, line = connection.recv()
        except EOFError:
            return
        connection.send(run_schema(_quarvel, vocab, id_to_bytes, end_id, id_count, index, line, options["static"],
                                   options))


def compile_schema(_quarvel, constraint_class, schema_text, vocab, end_id, result, label=""):
    """The constraint, or None with the refusal recorded in `result`."""
    try:
        return constraint_class.from_json_schema(schema_text, vocab, [end_id])
    except BaseException as error:  # the module's internal-error class derives from BaseException
        # A compile that runs out of memory (under the run's address-space
        # limit) is counted as such instead of taking the worker down.
        if not isinstance(error, (ValueError, MemoryError)) and type(error).__name__ != "InternalError":
            raise
        result["refused"] = "%s%s: %s" % (label, type(error).__name__, refusal_reason(str(error)))
        result["message"] = str(error)[:300]
        return None


def run_schema(_quarvel, vocab, id_to_bytes, end_id, id_count, index, line, static=False, options=None):
    """One schema's record. `options` may ask for the digests of its replays
    ("digest") and for the interleaved ("interleave": sequences) and
    threaded ("threads": threads) replays on fresh constraints."""
    options = options or {}
    entry = json.loads(line)
    result = {"index": index, "name": entry["name"], "category": entry.get("category", ""),
              "constructs": unenforced_constructs(entry["schema"])}
    schema_text = json.dumps(entry["schema"])
    started = time.perf_counter()
    dynamic = compile_schema(_quarvel, _quarvel.DynamicConstraint, schema_text, vocab, end_id, result)
    if dynamic is None:
        return result
    result["compile_ms"] = (time.perf_counter() - started) * 1e3
    constraint = dynamic
    if static:
        started = time.perf_counter()
        # A refusal the dynamic compile did not make is a static fault; its
        # label keeps it apart from the refusals of both.
        constraint = compile_schema(_quarvel, _quarvel.Constraint, schema_text, vocab, end_id, result, "static only: ")
        if constraint is None:
            return result
        result["compile_ms"] = (time.perf_counter() - started) * 1e3
    bitmask = harness.new_bitmask(constraint.mask_len())
    oracle = bench_json.Oracle(constraint, 0, 0, 0, id_count, end_id)
    timings = {"mask": [], "commit": []}
    instances = []
    differences = []
    first_mask_ns = []
    masks, outcomes = (hashlib.sha256(), hashlib.sha256()) if options.get("digest") else (None, None)
    # Each instance's own masks (a digest per step, as an interleaved
    # sequence may start part way in) are what the interleaved, threaded and
    # loaded replays must reproduce.
    each_instance = options.get("interleave") or options.get("threads") or options.get("load")
    instance_masks = []
    for number, test in enumerate(entry["tests"]):
        where = {"schema": entry["name"], "instance": number}
        beside = (bench_json.DynamicBeside(dynamic, list(test["tokens"]) + [end_id], end_id, where, differences)
                  if static else None)
        own = StepDigests() if each_instance else None
        steps_before = len(timings["mask"])
        try:
            reason = bench_json.replay(constraint, bitmask, test["tokens"], end_id, timings, oracle, where,
                                       beside=beside, digest=Tee.of(masks, own), outcomes=outcomes)
        except ValueError as error:
            reason = "error: %s" % error
        if len(timings["mask"]) > steps_before:
            first_mask_ns.append(timings["mask"][steps_before])
        if outcomes is not None:
            outcomes.update(("%s\n" % reason).encode("utf-8"))
        if own is not None:
            instance_masks.append(own.steps)
        instance = {"valid": bool(test["valid"]), "accepted": reason is None, "reason": reason}
        if reason is not None and reason.startswith("step "):
            instance["at"] = failing_place(test["tokens"], int(reason.split()[1].rstrip(":")), id_to_bytes, end_id)
        if test["valid"] and reason is not None:
            instance["explained"] = explain_rejection(constraint, entry["schema"], test["text"], end_id)
        elif not test["valid"] and reason is None:
            same = any(other["valid"] and other["text"] == test["text"] for other in entry["tests"])
            instance["explained"] = "the file also holds it as valid" if same else None
        instances.append(instance)
    result["instances"] = instances
    result["mismatches"] = oracle.mismatches[:NAMES_KEPT]
    result["mismatch_count"] = len(oracle.mismatches)
    result["static_differences"] = differences
    result["mask_ns"] = timings["mask"]
    result["commit_ns"] = timings["commit"]
    result["first_mask_ns"] = first_mask_ns
    if masks is not None:
        result["mask_digest"] = masks.hexdigest()
        result["outcome_digest"] = outcomes.hexdigest()
    constraint_class = type(constraint)
    if options.get("load"):
        result["load"] = saved_and_loaded(constraint, vocab, entry["tests"], end_id, instance_masks,
                                          result["compile_ms"])
    reference = None
    for mode, replay_mode in (("interleave", interleaved_replay), ("threads", threaded_replay)):
        if options.get(mode):
            if reference is None:
                # The modes' constraints are compiled after the first replay,
                # which filled the vocabulary's own lazily built tables, so
                # they are set against one sequence on a constraint compiled
                # as late, and timed by the same code.
                again = compile_schema(_quarvel, constraint_class, schema_text, vocab, end_id, {})
                reference = (one_sequence_replay(again, entry["tests"], end_id, instance_masks)
                             if again is not None else ({"mask": [], "commit": []}, []))
            fresh = compile_schema(_quarvel, constraint_class, schema_text, vocab, end_id, {})
            if fresh is not None:
                extra = {"lockstep": options.get("lockstep", False)} if mode == "interleave" else {}
                if mode == "threads" and options.get("threads_own"):
                    extra["others"] = [compile_schema(_quarvel, constraint_class, schema_text, vocab, end_id, {})
                                       for _ in range(options[mode] - 1)]
                    if None in extra["others"]:
                        raise RuntimeError("a constraint compiled once was refused the next time")
                replay = replay_mode(fresh, entry["tests"], end_id, options[mode], instance_masks, **extra)
                replay["same_mix"] = same_mix(*reference, replay.pop("replayed"))
                result[mode] = replay
    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return result


RATIO_STEPS_LEAST = 50


def schema_ratio(name, figures):
    """[name, mask p50 ratio, commit p50 ratio, steps] of one schema's mode
    replay over its one-sequence replay of the same steps; None for a schema
    of fewer than RATIO_STEPS_LEAST steps, whose p50 is a handful of calls."""
    mix = figures["same_mix"]
    if len(figures["mask_ns"]) < RATIO_STEPS_LEAST or not mix["mask_ns"] or not mix["commit_ns"]:
        return None

    def median(values):
        return sorted(values)[len(values) // 2]

    return [name, round(median(figures["mask_ns"]) / max(1, median(mix["mask_ns"])), 2),
            round(median(figures["commit_ns"]) / max(1, median(mix["commit_ns"])), 2), len(figures["mask_ns"])]


def same_mix(timings, instance_steps, replayed):
    """A one-sequence replay's step times of the steps a mode timed:
    `replayed` lists (instance, first timed step) per sequence of the mode,
    so that a mode's figures are compared with the one-sequence figures of
    the same steps. An interleaved run cycles the instances of a schema with
    few of them to fill its sequences, and would otherwise weigh such
    schemas more. Every step of a replay commits once after its mask."""
    mix = {"mask_ns": [], "commit_ns": []}
    commit_begins = [0] + [commit_end for _, _, commit_end in instance_steps]
    for number, skip in replayed:
        mask_begin, mask_end, commit_end = instance_steps[number]
        mix["mask_ns"].extend(timings["mask"][mask_begin + skip:mask_end])
        mix["commit_ns"].extend(timings["commit"][commit_begins[number] + skip:commit_end])
    return mix


class StepDigests:
    """A SHA-256 of each mask fed to it, in order."""

    def __init__(self):
        self.steps = []

    def update(self, data):
        self.steps.append(hashlib.sha256(data).digest())


class Tee:
    """Feeds bytes to every digest given (None ones left out)."""

    def __init__(self, *digests):
        self.digests = [digest for digest in digests if digest is not None]

    @classmethod
    def of(cls, *digests):
        """A tee of the digests given, or None (no mask copied) when all are None."""
        tee = cls(*digests)
        return tee if tee.digests else None

    def update(self, data):
        for digest in self.digests:
            digest.update(data)


class Sequence:
    """One instance replayed a step at a time on its own state and mask
    buffer, as one row of a batch decoder: fill the mask, check the next
    token's bit, commit it. It ends after the end token or at the first
    token whose bit is clear or whose commit fails, as `bench_json.replay`
    does; `matches` then tells whether its masks equal the ones the
    one-sequence replay gave that instance. With `skip` the first tokens
    are committed untimed and without masks, so that the sequence starts
    that far into its instance."""

    def __init__(self, constraint, number, tokens, end_id, expected, skip=0):
        self.state = constraint.start()
        self.bitmask = harness.new_bitmask(constraint.mask_len())
        self.steps = list(tokens) + [end_id]
        for token_id in self.steps[:skip]:
            self.state.commit_token(token_id)
        self.step = skip
        self.expected = expected[number][skip:] if number < len(expected) else None
        self.digest = StepDigests()

    def advance(self, timings, turns=None):
        """One step; True once the sequence has ended. With `turns` (a
        one-item list that every thread of a threaded replay bumps after
        each of its calls) a call is also timed on the thread's own CPU
        clock, and a call inside whose timed span another thread ran takes
        that time instead of the wall-clock span (counted under
        "interrupted"): the interpreter lock is held through every call, so
        such a span holds the other thread's work too, and every mask that
        runs past the interpreter's switch interval has one."""
        token_id = self.steps[self.step]
        self.step += 1
        try:
            seen, cpu = (turns[0], time.thread_time_ns()) if turns is not None else (0, 0)
            before = time.perf_counter_ns()
            self.state.fill_mask(self.bitmask)
            elapsed = time.perf_counter_ns() - before
            record(timings, "mask", elapsed, turns, seen, cpu)
        except ValueError:
            return True
        self.digest.update(self.bitmask.tobytes())
        bit = harness.bit_is_set(self.bitmask, token_id)
        seen, cpu = (turns[0], time.thread_time_ns()) if turns is not None else (0, 0)
        before = time.perf_counter_ns()
        committed = bench_json.commit_succeeds(self.state, token_id)
        elapsed = time.perf_counter_ns() - before
        record(timings, "commit", elapsed, turns, seen, cpu)
        return not bit or not committed or self.step == len(self.steps)

    def matches(self):
        return self.expected is None or self.digest.steps == self.expected


def record(timings, kind, elapsed, turns, seen, cpu_before):
    """Adds one timed call (see `Sequence.advance`)."""
    if turns is not None:
        if turns[0] != seen:
            timings["interrupted"] = timings.get("interrupted", 0) + 1
            elapsed = time.thread_time_ns() - cpu_before
        turns[0] += 1
    timings[kind].append(elapsed)


def saved_and_loaded(constraint, vocab, tests, end_id, expected, compile_ms):
    """Save, load and the loaded constraint's replay: each instance as one
    sequence, its masks compared with the compiled constraint's, and the
    loaded constraint saved again (compared with the first save, and
    counted where it differs). The load is timed once,
    as a server loads each shipped constraint once."""
    constraint_class = type(constraint)
    started = time.perf_counter()
    data = constraint.save()
    save_ms = (time.perf_counter() - started) * 1e3
    started = time.perf_counter()
    try:
        loaded = constraint_class.load(data, vocab)
    except ValueError as error:
        return {"save_ms": save_ms, "size_bytes": len(data), "errors": ["load refused: %s" % str(error)[:300]],
                "mask_differences": 0, "first_mask_ns": []}
    load_ms = (time.perf_counter() - started) * 1e3
    resaved_differs = loaded.save() != data
    timings = {"mask": [], "commit": []}
    differences = 0
    first_mask_ns = []
    for number, test in enumerate(tests):
        sequence = Sequence(loaded, number, test["tokens"], end_id, expected)
        steps_before = len(timings["mask"])
        while not sequence.advance(timings):
            pass
        if len(timings["mask"]) > steps_before:
            first_mask_ns.append(timings["mask"][steps_before])
        differences += not sequence.matches()
    return {"save_ms": save_ms, "size_bytes": len(data), "saved_sha256": hashlib.sha256(data).hexdigest(),
            "load_ms": load_ms, "ratio": load_ms / compile_ms, "resaved_differs": resaved_differs,
            "mask_ns": timings["mask"], "commit_ns": timings["commit"], "first_mask_ns": first_mask_ns,
            "mask_differences": differences, "errors": []}


def summarize_loads(results):
    """The --load figures over the schemas that compiled: percentiles of the
    load time, the load/compile ratio, the save time and the saved size, the
    schemas with the highest ratios, and the loaded replays' mask times and
    differences."""
    loads = [(result["name"], result["load"]) for result in results if "load" in result]
    if not loads:
        return None
    timed = [(name, entry) for name, entry in loads if "load_ms" in entry]

    def spread(values, digits=2):
        summary = percentiles([value * 1e6 for value in values], 1e6)
        return {key: round(value, digits) for key, value in summary.items()}

    return {
        "load_ms": spread([entry["load_ms"] for _, entry in timed]),
        "load_over_compile": spread([entry["ratio"] for _, entry in timed], 3),
        "save_ms": spread([entry["save_ms"] for _, entry in loads]),
        "size_mib": spread([entry["size_bytes"] / 1048576.0 for _, entry in loads]),
        "highest_ratios": [[name, round(entry["ratio"], 3), round(entry["load_ms"], 1)]
                           for name, entry in sorted(timed, key=lambda item: -item[1]["ratio"])[:NAMES_KEPT]],
        "mask_us": bench_json.rounded(percentiles([ns for _, e in timed for ns in e["mask_ns"]], 1e3)),
        "first_mask_us": bench_json.rounded(percentiles([ns for _, e in timed for ns in e["first_mask_ns"]], 1e3)),
        "commit_us": bench_json.rounded(percentiles([ns for _, e in timed for ns in e["commit_ns"]], 1e3)),
        "mask_differences": sum(entry["mask_differences"] for _, entry in loads),
        "resaved_differences": [name for name, entry in timed if entry["resaved_differs"]][:NAMES_KEPT],
        "errors": ["%s: %s" % (name, error) for name, entry in loads for error in entry["errors"]][:NAMES_KEPT],
        "saved_digests": {name: entry["saved_sha256"] for name, entry in loads},
    }


def one_sequence_replay(constraint, tests, end_id, expected):
    """Each instance in turn as one sequence: the step times and, per
    instance, (first mask, mask end, commit end) of its steps in them."""
    timings = {"mask": [], "commit": []}
    instance_steps = []
    for number, test in enumerate(tests):
        mask_begin = len(timings["mask"])
        sequence = Sequence(constraint, number, test["tokens"], end_id, expected)
        while not sequence.advance(timings):
            pass
        instance_steps.append((mask_begin, len(timings["mask"]), len(timings["commit"])))
    return timings, instance_steps


def interleaved_replay(constraint, tests, end_id, count, expected, lockstep=False):
    """`count` sequences advanced round-robin over the instances (cycled
    when fewer than `count`); a sequence that ends hands its place to the
    next instance waiting. The k-th sequence started (of every `count`)
    starts k/count of the way into its instance (its earlier tokens
    committed untimed), so that no two sequences are at one place of one
    instance, nor of instances that share their beginning: side by side,
    the later ones would find each mask the first computed in the
    whole-mask cache and each parse in the memos. `lockstep` starts every
    sequence at the beginning."""
    waiting = [number % len(tests) for number in range(max(count, len(tests)))] if tests else []
    waiting.reverse()
    timings = {"mask": [], "commit": []}
    differences = 0
    replayed = []

    def next_sequence():
        number = waiting.pop()
        # Steps of the one-sequence replay; the last is always timed.
        steps = len(expected[number]) if number < len(expected) else 0
        skip = 0 if lockstep or steps == 0 else (len(replayed) % count) * steps // count
        replayed.append((number, skip))
        return Sequence(constraint, number, tests[number]["tokens"], end_id, expected, skip)

    running = [next_sequence() for _ in range(min(count, len(waiting)))]
    while running:
        still = []
        for sequence in running:
            if not sequence.advance(timings):
                still.append(sequence)
                continue
            differences += not sequence.matches()
            if waiting:
                still.append(next_sequence())
        running = still
    return {"mask_ns": timings["mask"], "commit_ns": timings["commit"], "mask_differences": differences, "errors": [],
            "replayed": replayed}


class ThreadCrew:
    """Threads kept by a worker from schema to schema, as a server keeps its
    own: threads made for one schema would start with none of the
    thread-local room (record pools, mask buffers) that the worker's main
    thread, which runs the one-sequence replays, grew on earlier schemas."""

    crews = {}

    def __init__(self, count):
        self.tasks = [queue.SimpleQueue() for _ in range(count)]
        self.done = queue.SimpleQueue()
        for number in range(count):
            threading.Thread(target=self.serve, args=(number,), daemon=True).start()

    @classmethod
    def of(cls, count):
        if count not in cls.crews:
            cls.crews[count] = cls(count)
        return cls.crews[count]

    def serve(self, number):
        while True:
            task = self.tasks[number].get()
            try:
                task(number)
            finally:
                self.done.put(number)

    def run(self, task):
        """`task(thread number)` on every thread; returns when all are done."""
        for tasks in self.tasks:
            tasks.put(task)
        for _ in self.tasks:
            self.done.get()


def threaded_replay(constraint, tests, end_id, count, expected, others=()):
    """`count` threads (the worker's crew) started together, each replaying
    every instance on its own states of the one constraint; with `others`
    (constraints of the same schema, one per further thread) the first
    thread keeps `constraint` and each other thread takes one of those."""
    constraints = [constraint, *others] if others else [constraint] * count
    start = threading.Barrier(count)
    timings = [{"mask": [], "commit": []} for _ in range(count)]
    differences = [0] * count
    errors = []
    turns = [0]

    def replay_all(thread):
        start.wait()
        try:
            for number, test in enumerate(tests):
                sequence = Sequence(constraints[thread], number, test["tokens"], end_id, expected)
                while not sequence.advance(timings[thread], turns):
                    pass
                differences[thread] += not sequence.matches()
        except BaseException as error:  # reported with the schema instead of lost with the thread
            errors.append("%s: %s" % (type(error).__name__, str(error)[:300]))

    ThreadCrew.of(count).run(replay_all)
    return {"mask_ns": [ns for own in timings for ns in own["mask"]],
            "commit_ns": [ns for own in timings for ns in own["commit"]],
            "interrupted": sum(own.get("interrupted", 0) for own in timings),
            "mask_differences": sum(differences), "errors": errors,
            "replayed": [(number, 0) for number in range(len(tests)) for _ in range(count)]}


def failing_place(tokens, step, id_to_bytes, end_id):
    """The text before the refused token (its last 40 bytes) and the token."""
    before = b"".join(id_to_bytes[token] for token in tokens[:step])[-40:]
    token = tokens[step] if step < len(tokens) else end_id
    shown = id_to_bytes[token] if token in id_to_bytes else b"<end>"
    return "%s|%s" % (before.decode("utf-8", "replace"), shown.decode("utf-8", "replace"))


def run_all(lines, jobs, timeout, options):
    """Results in schema order; a crashed or timed-out schema gets an
    `outcome` entry instead of a result. `options` reach the workers (see
    `run_schema`)."""
    context = multiprocessing.get_context("spawn")
    pending = list(enumerate(lines))
    pending.reverse()
    results = {}
    workers = [Worker(context, options) for _ in range(min(jobs, len(pending)) or 1)]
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
                    workers[slot] = Worker(context, options)
    finally:
        for worker in workers:
            worker.stop()
    return [results[index] for index in sorted(results)]


def summarize(results, with_digests=False):
    refused, crashed, timed_out, failing = {}, [], [], []
    counts = dict(valid_accepted=0, validation_errors=0, invalid_rejected=0, invalidation_errors=0)
    compile_ms, mask_ns, commit_ns, mismatches, differences = [], [], [], [], []
    all_right = compiled = proper = 0
    by_cause = {"validation_errors": {}, "invalidation_errors": {}}
    peak = 0.0
    slow_compiles, slow_masks = [], []
    first_mask_ns = []
    modes = {mode: {"mask_ns": [], "commit_ns": [], "mask_differences": 0, "errors": [], "interrupted": 0,
                    "same_mix_mask_ns": [], "same_mix_commit_ns": [], "schema_ratios": []}
             for mode in ("interleave", "threads")}
    digests = {}
    for result in results:
        digests[result["name"]] = schema_digest(result)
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
        first_mask_ns.extend(result.get("first_mask_ns", []))
        for mode, totals in modes.items():
            if mode in result:
                for key in ("mask_ns", "commit_ns"):
                    totals[key].extend(result[mode][key])
                    totals["same_mix_" + key].extend(result[mode]["same_mix"][key])
                totals["interrupted"] += result[mode].get("interrupted", 0)
                totals["schema_ratios"].append(schema_ratio(result["name"], result[mode]))
                totals["mask_differences"] += result[mode]["mask_differences"]
                totals["errors"].extend("%s: %s" % (result["name"], error) for error in result[mode]["errors"])
        mismatches.extend(result["mismatches"])
        differences.extend(result.get("static_differences", []))
        peak = max(peak, result["peak_rss_mib"])
        right = result["mismatch_count"] == 0 and not result.get("static_differences")
        for number, instance in enumerate(result["instances"]):
            if instance["valid"]:
                key = "valid_accepted" if instance["accepted"] else "validation_errors"
            else:
                key = "invalidation_errors" if instance["accepted"] else "invalid_rejected"
            counts[key] += 1
            if key in ("validation_errors", "invalidation_errors"):
                right = False
                causes = cause_of(key, instance, result["constructs"])
                for cause in causes:
                    by_cause[key][cause] = by_cause[key].get(cause, 0) + 1
                if key == "invalidation_errors" and not causes:
                    proper += 1
                failing.append({"schema": result["name"], "instance": number, "kind": key,
                                "reason": instance["reason"] or "accepted", "at": instance.get("at", ""),
                                "causes": causes})
        all_right += right
    schemas = len(results)
    report = {
        "schemas": schemas,
        "compiled": compiled,
        "refused": sum(len(names) for names in refused.values()),
        "refused_by_reason": {reason: {"count": len(names), "schemas": names[:NAMES_KEPT]}
                              for reason, names in sorted(refused.items(), key=lambda item: -len(item[1]))},
        "crashed": crashed,
        "timed_out": timed_out,
        **counts,
        "invalidation_errors_proper": proper,
        "invalidation_errors_by_construct": sorted_counts(by_cause["invalidation_errors"]),
        "validation_errors_by_cause": sorted_counts(by_cause["validation_errors"]),
        "mask_commit_mismatches": len(mismatches),
        "first_mismatches": mismatches[:NAMES_KEPT],
        "static_dynamic_mask_differences": len(differences),
        "first_static_differences": differences[:NAMES_KEPT],
        "all_right": all_right,
        "all_right_share": round(all_right / schemas, 4) if schemas else 0.0,
        "compile_ms": bench_json.rounded(percentiles([value * 1e6 for value in compile_ms], 1e6)),
        "mask_us": bench_json.rounded(percentiles(mask_ns, 1e3)),
        "commit_us": bench_json.rounded(percentiles(commit_ns, 1e3)),
        "peak_rss_mib": round(peak, 1),
        "failing_instances": failing,
        "slowest_compiles_ms": [[name, round(ms, 1)] for ms, name in sorted(slow_compiles, reverse=True)[:NAMES_KEPT]],
        "slowest_masks_us": [[name, round(us, 1)] for us, name in sorted(slow_masks, reverse=True)[:NAMES_KEPT]],
        "first_mask_us": bench_json.rounded(percentiles(first_mask_ns, 1e3)),
        "commit_tail_schemas": commit_tail_schemas(results, commit_ns),
        "mask_tail_schemas": mask_tail_schemas(results, mask_ns),
        "first_mask_tail_schemas": mask_tail_schemas(results, first_mask_ns, "first_mask_ns"),
    }
    for mode, totals in modes.items():
        if totals["mask_ns"] or totals["errors"]:
            figures = {"mask_us": bench_json.rounded(percentiles(totals["mask_ns"], 1e3)),
                       "commit_us": bench_json.rounded(percentiles(totals["commit_ns"], 1e3)),
                       "one_sequence_mask_us": bench_json.rounded(percentiles(totals["same_mix_mask_ns"], 1e3)),
                       "one_sequence_commit_us": bench_json.rounded(percentiles(totals["same_mix_commit_ns"], 1e3)),
                       "interrupted": totals["interrupted"],
                       "highest_schema_ratios": sorted((entry for entry in totals["schema_ratios"] if entry),
                                                       key=lambda entry: -max(entry[1], entry[2]))[:NAMES_KEPT],
                       "mask_differences": totals["mask_differences"], "errors": totals["errors"][:NAMES_KEPT]}
            figures["ratio"] = {kind: {key: round(figures[kind + "_us"][key] / figures["one_sequence_%s_us" % kind][key], 3)
                                       for key in ("p50", "p90", "p99")
                                       if figures["one_sequence_%s_us" % kind].get(key)}
                                for kind in ("mask", "commit")}
            report[mode] = figures
    loads = summarize_loads(results)
    if loads is not None:
        report["load"] = loads
    if with_digests:
        report["schema_digests"] = {result["name"]: {"digest": digests[result["name"]],
                                                     "masks": result.get("mask_digest"),
                                                     "outcomes": result.get("outcome_digest")}
                                    for result in results}
        report["digest"] = overall_digest(digests)
    return report


def commit_tail_schemas(results, commit_ns):
    """The schemas that hold the run's slow commits: per schema, how many of
    its commits lie above the run's p90 and p99, with its own commit
    percentiles, the schemas with most commits above the p99 first. A tail
    spread over many schemas asks for another fix than one made by a few."""
    return tail_schemas(results, commit_ns, "commit_ns", "commits", "commit_us")


def mask_tail_schemas(results, mask_ns, key="mask_ns"):
    """The same for masks (`key` "first_mask_ns": for first masks)."""
    return tail_schemas(results, mask_ns, key, "masks", "mask_us")


def tail_schemas(results, samples_ns, key, count_name, figure_name):
    if not samples_ns:
        return []
    summary = harness.time_summary_us(samples_ns, (90, 99))
    p90, p99 = summary["p90"] * 1e3, summary["p99"] * 1e3
    tail = []
    for result in results:
        own = result.get(key) or []
        above99 = sum(1 for ns in own if ns > p99)
        if above99:
            tail.append({"schema": result["name"], count_name: len(own), "above_p90": sum(1 for ns in own if ns > p90),
                         "above_p99": above99, figure_name: bench_json.rounded(percentiles(own, 1e3))})
    tail.sort(key=lambda entry: (-entry["above_p99"], entry["schema"]))
    return tail[:NAMES_KEPT]


def schema_digest(result):
    """One digest per schema: of its masks and commit outcomes when it
    replayed, else of how it ended (its refusal, crash or timeout)."""
    if "mask_digest" in result:
        seen = "masks %s outcomes %s" % (result["mask_digest"], result["outcome_digest"])
    elif "refused" in result:
        seen = "refused %s" % result.get("message", result["refused"])
    else:
        seen = "ended %s" % result.get("outcome", "without digests")
    return hashlib.sha256(seen.encode("utf-8")).hexdigest()


def overall_digest(digests):
    """A digest over every schema's digest, the schemas in name order."""
    whole = hashlib.sha256()
    for name in sorted(digests):
        whole.update(("%s\0%s\n" % (name, digests[name])).encode("utf-8"))
    return whole.hexdigest()


def compare_digests(first, second):
    """Prints the schemas whose digests differ (or that only one file
    holds); 1 when there is any."""
    before = json.loads(first.read_text(encoding="utf-8"))
    after = json.loads(second.read_text(encoding="utf-8"))
    differing = [name for name in sorted(set(before) | set(after)) if before.get(name) != after.get(name)]
    for name in differing:
        print("%s: %s -> %s" % (name, before.get(name, "absent"), after.get(name, "absent")))
    print("%d of %d schemas differ" % (len(differing), len(set(before) | set(after))))
    return 1 if differing else 0


def cause_of(kind, instance, constructs):
    """The causes an instance's error is counted under: a valid instance's
    explanation (or "unexplained"); for an invalid one, the file's own
    contradiction, else every construct of its schema that the import does
    not enforce in full (none: an invalidation error proper)."""
    if kind == "validation_errors":
        return [instance.get("explained") or "unexplained"]
    if instance.get("explained"):
        return [instance["explained"]]
    return list(constructs)


def sorted_counts(counts):
    return dict(sorted(counts.items(), key=lambda item: (-item[1], item[0])))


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
    print("invalidation errors proper (no unenforced construct explains them): %d" % report["invalidation_errors_proper"])
    print("schemas compiled with every instance right: %d (%.1f%%)" % (
        report["all_right"], 100.0 * report["all_right_share"]))
    print("invalidation errors by construct (an instance counts under each construct of its schema):")
    for cause, count in report["invalidation_errors_by_construct"].items():
        print("  %5d  %s" % (count, cause))
    print("validation errors by cause:")
    for cause, count in report["validation_errors_by_cause"].items():
        print("  %5d  %s" % (count, cause))
    for entry in report["failing_instances"]:
        if entry["kind"] == "validation_errors" or not entry["causes"]:
            print("  %s #%d (%s): %s at %r [%s]" % (entry["schema"], entry["instance"], entry["kind"].replace("_", " "),
                                                  entry["reason"], entry["at"], ", ".join(entry["causes"]) or "proper"))
    print("mask/commit mismatches: %d" % report["mask_commit_mismatches"])
    if "constraint" in report and report["constraint"] == "static":
        print("static/dynamic differences (end token %s): %d" % (
            "with its text" if report.get("end_token_text") else "without bytes",
            report["static_dynamic_mask_differences"]))
        for entry in report["first_static_differences"]:
            print("  %s" % bench_json.describe_difference(entry))
    print("compile (ms): %s" % harness.format_summary(report["compile_ms"]))
    print("mask (us):    %s" % harness.format_summary(report["mask_us"]))
    print("commit (us):  %s" % harness.format_summary(report["commit_us"]))
    print("first mask of an instance (us): %s" % harness.format_summary(report["first_mask_us"]))
    for mode, label in (("interleave", "%d sequences round-robin%s" % (
                            report.get("interleave_sequences", 0),
                            " in lockstep" if report.get("interleave_lockstep") else ", spread over their instances")),
                        ("threads", "%d threads, %s" % (report.get("thread_count", 0),
                                                        "a constraint each" if report.get("thread_constraints") == "own"
                                                        else "one constraint"))):
        if mode in report:
            figures = report[mode]
            print("%s: mask (us) %s; commit (us) %s; mask differences from the one-sequence replay %d" % (
                label, harness.format_summary(figures["mask_us"]), harness.format_summary(figures["commit_us"]),
                figures["mask_differences"]))
            print("  one sequence, the same steps: mask (us) %s; commit (us) %s" % (
                harness.format_summary(figures["one_sequence_mask_us"]),
                harness.format_summary(figures["one_sequence_commit_us"])))
            print("  over one sequence: %s%s" % (
                "; ".join("%s %s" % (kind, " ".join("%s=%.2f" % item for item in ratios.items()))
                          for kind, ratios in figures["ratio"].items()),
                "; %d calls timed on their thread's CPU clock (another thread ran inside them)" % figures["interrupted"]
                if figures["interrupted"] else ""))
            for error in figures["errors"]:
                print("  %s" % error)
    if "load" in report:
        figures = report["load"]
        print("saved then loaded: load (ms) %s; load/compile %s" % (
            harness.format_summary(figures["load_ms"]),
            " ".join("%s=%.3f" % item for item in figures["load_over_compile"].items())))
        print("  save (ms) %s; saved size (MiB) %s" % (harness.format_summary(figures["save_ms"]),
                                                       harness.format_summary(figures["size_mib"])))
        print("  loaded replays: mask (us) %s; first mask (us) %s; commit (us) %s; mask differences from the "
              "compiled constraint's %d" % (harness.format_summary(figures["mask_us"]),
                                            harness.format_summary(figures["first_mask_us"]),
                                            harness.format_summary(figures["commit_us"]),
                                            figures["mask_differences"]))
        print("  highest load/compile: %s" % ", ".join("%s %.3f (%.1f ms)" % tuple(e)
                                                       for e in figures["highest_ratios"][:5]))
        print("  loaded constraints whose save differs from the first save (counted, not failed): %d%s" % (
            len(figures["resaved_differences"]),
            "".join(" %s" % name for name in figures["resaved_differences"][:5])))
        for error in figures["errors"]:
            print("  %s" % error)
    print("peak RSS of a worker: %.1f MiB" % report["peak_rss_mib"])
    print("refused by reason:")
    for reason, entry in report["refused_by_reason"].items():
        print("  %5d  %s" % (entry["count"], reason))
    print("slowest compiles (ms): %s" % ", ".join("%s %.0f" % tuple(e) for e in report["slowest_compiles_ms"][:5]))
    print("slowest masks (us): %s" % ", ".join("%s %.0f" % tuple(e) for e in report["slowest_masks_us"][:5]))
    print("schemas holding the slowest commits (commits above p99 / above p90 / all; own commit p99 us): %s" % ", ".join(
        "%s %d/%d/%d %.1f" % (e["schema"], e["above_p99"], e["above_p90"], e["commits"], e["commit_us"]["p99"])
        for e in report.get("commit_tail_schemas", [])[:5]))
    for title, key in (("masks", "mask_tail_schemas"), ("first masks", "first_mask_tail_schemas")):
        print("schemas holding the slowest %s (above p99 / above p90 / all; own p99 us): %s" % (title, ", ".join(
            "%s %d/%d/%d %.1f" % (e["schema"], e["above_p99"], e["above_p90"], e["masks"], e["mask_us"]["p99"])
            for e in report.get(key, [])[:5])))
    for entry in report["crashed"] + report["timed_out"]:
        print("  %s: %s" % (entry["schema"], entry["outcome"]))
    if "digest" in report:
        print("digest of all schemas: %s" % report["digest"])
    print("load average (1, 5, 15 min) at start %s, at end %s" % (
        " ".join("%.2f" % value for value in report["load_average_start"]),
        " ".join("%.2f" % value for value in report["load_average_end"])))


def main(argv):
    args = parse_arguments(argv)
    if args.interleave < 0 or args.threads < 0:
        raise SystemExit("--interleave and --threads take a count of 1 or more (0: off)")
    if args.threads_own and not args.threads:
        raise SystemExit("--threads-own needs --threads")
    if args.saved_digest_out and not args.load:
        raise SystemExit("--saved-digest-out needs --load")
    if args.compare_digests:
        return compare_digests(*args.compare_digests)
    lines = list(schema_lines(args.name, args.limit))
    load_start = os.getloadavg()
    options = {"static": args.static, "end_token_text": args.end_token_text,
               "digest": bool(args.json or args.digest_out), "interleave": args.interleave, "lockstep": args.lockstep,
               "threads": args.threads, "threads_own": args.threads_own, "load": args.load}
    report = summarize(run_all(lines, args.jobs, args.timeout, options), options["digest"])
    report["constraint"] = "static" if args.static else "dynamic"
    report["end_token_text"] = args.end_token_text
    if args.interleave:
        report["interleave_sequences"] = args.interleave
        report["interleave_lockstep"] = args.lockstep
    if args.threads:
        report["thread_count"] = args.threads
        report["thread_constraints"] = "own" if args.threads_own else "shared"
    report["load_average_start"] = [round(value, 2) for value in load_start]
    report["load_average_end"] = [round(value, 2) for value in os.getloadavg()]
    if args.saved_digest_out:
        args.saved_digest_out.write_text(json.dumps(dict(sorted(report.get("load", {}).get("saved_digests", {}).items())),
                                                    indent=0) + "\n", encoding="utf-8")
    if "load" in report and not args.json:
        del report["load"]["saved_digests"]
    if args.digest_out:
        args.digest_out.write_text(json.dumps({name: entry["digest"] for name, entry in
                                               sorted(report["schema_digests"].items())}, indent=0) + "\n",
                                   encoding="utf-8")
    if args.json:
        print(json.dumps(report, ensure_ascii=False))
    else:
        print_report(report)
    bad = (report["crashed"] or report["timed_out"] or report["mask_commit_mismatches"]
           or report["static_dynamic_mask_differences"]
           or any(report[mode]["mask_differences"] or report[mode]["errors"]
                  for mode in ("interleave", "threads", "load") if mode in report))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
