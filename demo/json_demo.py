"""Samples a JSON document token by token under the constraint of a JSON
grammar written in qvel, then one under a JSON Schema (`--schema FILE`, by
default the issue report of demo/issue.schema.json), with random logits
standing in for a model.

Every step asks the constraint for the mask of allowed tokens, removes the
rest from the logits, picks a token and commits it. The random logits are
nudged so that documents stay small: opening brackets cost more the deeper
the document, and after a while closing tokens and the end token are
favoured. Whatever the nudges, only the mask decides what is allowed, so the
first text must parse as JSON and the second must also be valid under its
schema; the demo exits non-zero when one is not.
"""
import argparse
import importlib.metadata
import json
import os
import pathlib
import sys
import time

import numpy as np

import harness

VOCAB = "cl100k_base"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0, help="seed of the random logits (default 0)")
    parser.add_argument("--max-tokens", type=int, default=200,
                        help="budget of document tokens, the end token not counted (default 200)")
    parser.add_argument("--temperature", type=float, default=0.0,
                        help="0 picks the best allowed token (default); above 0 samples")
    parser.add_argument("--schema", default=str(harness.REPO / "demo" / "issue.schema.json"),
                        help="JSON Schema file of the second run (default: demo/issue.schema.json)")
    return parser.parse_args(argv)


class TextShape:
    """Follows the bytes written so far: nesting depth, whether a string is
    open, how many tokens it has run, whether a number is being written, and
    how many brackets were opened and closed."""

    def __init__(self, in_string=False):
        self.depth = 0
        self.in_string = in_string
        self.escaped = False
        self.string_tokens = 0
        self.in_number = False
        self.opened = self.closed = 0

    def feed(self, data):
        if self.in_string:
            self.string_tokens += 1
        for byte in data:
            char = chr(byte)
            if self.in_string:
                if self.escaped:
                    self.escaped = False
                elif char == "\\":
                    self.escaped = True
                elif char == '"':
                    self.in_string = False
                continue
            self.in_number = char in "0123456789.eE+-"
            if char == '"':
                self.in_string, self.string_tokens = True, 0
            elif char in "{[":
                self.depth += 1
                self.opened += 1
            elif char in "}]":
                self.depth -= 1
                self.closed += 1


class TokenFeatures:
    """Per-token figures that the logit nudges use, indexed by token id. The
    bracket counts and whether a string is open afterwards depend on whether
    the token starts inside a string, so they come in two rows: [0] outside
    a string, [1] inside one."""

    def __init__(self, id_to_bytes, size):
        self.opens = np.zeros((2, size), dtype=np.float32)
        self.closes = np.zeros((2, size), dtype=np.float32)
        self.ends_in_string = np.zeros((2, size), dtype=np.float32)
        self.ends_in_string[1] = 1.0
        self.blank = np.zeros(size, dtype=np.float32)
        self.spaces = np.zeros(size, dtype=np.float32)
        self.digit_start = np.zeros(size, dtype=np.float32)
        self.object_start = np.zeros(size, dtype=np.float32)
        self.non_ascii = np.zeros(size, dtype=np.float32)
        for token_id, data in id_to_bytes.items():
            if any(char in data for char in b'"\\{}[]'):
                for inside in (0, 1):
                    shape = TextShape(in_string=bool(inside))
                    shape.feed(data)
                    self.opens[inside, token_id] = shape.opened
                    self.closes[inside, token_id] = shape.closed
                    self.ends_in_string[inside, token_id] = shape.in_string
            self.blank[token_id] = not data.strip(b" \t\r\n")
            self.spaces[token_id] = sum(data.count(char) for char in (b" ", b"\t", b"\r", b"\n"))
            self.digit_start[token_id] = data[:1].isdigit()
            self.object_start[token_id] = data.lstrip(b" \t\r\n")[:1] == b"{" and not self.closes[0, token_id]
            self.non_ascii[token_id] = any(byte >= 0x80 for byte in data)


def nudged_logits(rng, features, shape, step, max_tokens):
    """Random logits plus the size-keeping nudges. `pressure` rises from 0
    after the first quarter of the budget, and jumps once the budget left
    is barely enough to close every open bracket."""
    soft_start = max_tokens // 4
    pressure = 6.0 * max(0, step - soft_start) / max(1, max_tokens - soft_start)
    if max_tokens - step <= 2 * shape.depth + 10:
        pressure = 30.0
    inside = int(shape.in_string)
    logits = rng.standard_normal(features.blank.shape[0]).astype(np.float32)
    logits += (2.5 - 1.5 * shape.depth - pressure) * features.opens[inside]
    logits += (pressure - 1.5) * features.closes[inside]
    logits -= 4.0 * features.blank + 0.7 * np.maximum(features.spaces - 1, 0) + 0.5 * features.non_ascii
    if shape.in_string:
        logits += (0.25 * shape.string_tokens + pressure) * (1.0 - features.ends_in_string[1])
    else:
        logits -= pressure * features.ends_in_string[0]
        if shape.in_number:
            logits -= (1.5 + pressure) * features.digit_start
    if step == 0:
        logits += 4.0 * features.object_start
    return logits, pressure


def choose(rng, logits, allowed, temperature):
    candidates = np.flatnonzero(allowed)
    if candidates.size == 0:
        return None
    scores = logits[candidates]
    if temperature <= 0:
        return int(candidates[np.argmax(scores)])
    weights = np.exp((scores - scores.max()) / temperature)
    return int(rng.choice(candidates, p=weights / weights.sum()))


def sample(constraint, id_to_bytes, end_id, args):
    """Samples one document under the constraint's masks; returns the text,
    the committed ids (the end token included when it came), the final
    state and the mask and commit times, or None when a mask allowed nothing."""
    # The feature arrays and the logits cover byte tokens and the end token;
    # the mask covers every id up to the largest one the constraint knows.
    size = max(max(id_to_bytes) + 1, end_id + 1)
    features = TokenFeatures(id_to_bytes, size)
    bitmask = harness.new_bitmask(constraint.mask_len())
    rng = np.random.default_rng(args.seed)
    state = constraint.start()
    shape = TextShape()
    text = bytearray()
    tokens, mask_ns, commit_ns = [], [], []

    # The budget counts the document's tokens; the end token comes on top.
    for step in range(args.max_tokens + 1):
        before = time.perf_counter_ns()
        state.fill_mask(bitmask)
        mask_ns.append(time.perf_counter_ns() - before)
        allowed = harness.allowed_ids(bitmask, size)
        logits, pressure = nudged_logits(rng, features, shape, step, args.max_tokens)
        if allowed[end_id] and (pressure > 0 or step == args.max_tokens):
            token = end_id  # complete and past the free quarter: stop here
        elif step == args.max_tokens:
            break
        else:
            logits[end_id] = 2.0 * pressure
            token = choose(rng, logits, allowed, args.temperature)
        if token is None:
            print("error: the mask allows no token after %r" % bytes(text), file=sys.stderr)
            return None
        before = time.perf_counter_ns()
        state.commit_token(token)
        commit_ns.append(time.perf_counter_ns() - before)
        tokens.append(token)
        if token == end_id:
            break
        text += id_to_bytes[token]
        shape.feed(id_to_bytes[token])
    return text, tokens, state, mask_ns, commit_ns


def print_sample(title, compile_ms, text, tokens, end_id, mask_ns, commit_ns):
    ended = bool(tokens) and tokens[-1] == end_id
    print("== " + title)
    print(text.decode("utf-8", errors="replace"))
    print()
    print("tokens: %d%s" % (len(tokens) - ended, " and the end token" if ended else " (budget reached, no end token)"))
    print("compile: %.1f ms" % compile_ms)
    print("mask per step (us): %s" % harness.format_summary(harness.time_summary_us(mask_ns, (50, 99))))
    print("commit per token (us): %s" % harness.format_summary(harness.time_summary_us(commit_ns, (50, 99))))


def schema_problems(constraint, schema, value, tokens, end_id):
    """Checks a sampled value against its schema with the jsonschema package
    where it is installed; else replays the ids on a fresh state, where every
    one must be allowed by the mask before it and the end must be complete."""
    try:
        import jsonschema
    except ImportError:
        jsonschema = None
    if jsonschema is not None:
        errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(value), key=str)
        print("checked by: jsonschema %s" % importlib.metadata.version("jsonschema"))
        return ["schema violation: %s" % error.message for error in errors[:5]]
    print("checked by: a replay of the ids under fresh masks (jsonschema is not installed)")
    state = constraint.start()
    bitmask = harness.new_bitmask(constraint.mask_len())
    for position, token in enumerate(tokens):
        state.fill_mask(bitmask)
        if not harness.bit_is_set(bitmask, token):
            return ["the replay's mask refuses id %d at position %d" % (token, position)]
        state.commit_token(token)
    return [] if state.is_complete() else ["the replay does not end complete"]


def run(title, constraint, compile_ms, id_to_bytes, end_id, args, schema=None):
    sampled = sample(constraint, id_to_bytes, end_id, args)
    if sampled is None:
        return 2
    text, tokens, state, mask_ns, commit_ns = sampled
    print_sample(title, compile_ms, text, tokens, end_id, mask_ns, commit_ns)
    problems = []
    if not state.is_complete():
        problems.append("the constraint state is not complete")
    try:
        value = json.loads(text.decode("utf-8"))
    except ValueError as error:  # UnicodeDecodeError and JSONDecodeError both
        problems.append("the text is not valid JSON: %s" % error)
    else:
        if schema is not None:
            problems += schema_problems(constraint, schema, value, tokens, end_id)
    for problem in problems:
        print("error: " + problem, file=sys.stderr)
    if not problems:
        print("valid JSON: yes" if schema is None else "valid under the schema: yes")
    print()
    return 1 if problems else 0


def main(argv):
    args = parse_arguments(argv)
    import _quarvel

    started = time.perf_counter()
    id_to_bytes = harness.load_token_bytes(VOCAB)
    end_id = harness.end_of_text_id(VOCAB)
    vocab = _quarvel.Vocab.from_id_to_bytes(id_to_bytes)
    print("vocab load: %.1f ms (%d tokens)" % ((time.perf_counter() - started) * 1e3, len(id_to_bytes)))
    print()

    started = time.perf_counter()
    constraint = _quarvel.DynamicConstraint.from_qvel_grammar(harness.json_grammar_text(), vocab, [end_id])
    compile_ms = (time.perf_counter() - started) * 1e3
    status = run("JSON grammar demo/json.qvel", constraint, compile_ms, id_to_bytes, end_id, args)

    try:
        schema_text = pathlib.Path(args.schema).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        print("error: cannot read the schema %s: %s" % (args.schema, error), file=sys.stderr)
        return 2
    started = time.perf_counter()
    try:
        constraint = _quarvel.DynamicConstraint.from_json_schema(schema_text, vocab, [end_id])
    except ValueError as error:
        print("error: the schema %s does not compile: %s" % (args.schema, error), file=sys.stderr)
        return 1
    compile_ms = (time.perf_counter() - started) * 1e3
    shown = os.path.relpath(args.schema, harness.REPO) if args.schema.startswith(str(harness.REPO)) else args.schema
    schema_status = run("JSON Schema " + shown, constraint, compile_ms, id_to_bytes, end_id, args,
                        json.loads(schema_text))
    return status or schema_status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
