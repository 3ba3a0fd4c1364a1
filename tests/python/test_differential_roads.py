"""Both roads on grammar mutants (qvel, Lark, EBNF): what one refuses the other
refuses, always with a ValueError; along random walks under the static mask
the masks, `is_complete` (and with QUARVEL_DIFF_FORCED=1 `forced`) and the commits agree, and a mask bit is
set exactly when committing that token succeeds.

The mutants are fixed by the seed; QUARVEL_DIFF_MUTANTS raises their count
for a longer local run (QUARVEL_DIFF_SEED picks another set, and
QUARVEL_DIFF_REAL_EVERY=N compiles every Nth mutant on cl100k_base; off by default: a static mask
through the dynamic fallback can take minutes on an ambiguous mutant there). A
failure prints each case with its source text, vocabulary, step, prefix and
token, ready to become a regression row."""
import os
import re
import sys

import pytest

from conftest import inputs_required
from support import road_differential


def setting(name, default):
    return int(os.environ.get(name, "") or default)


# Disagreements that belong to faults being mended elsewhere, each matched as
# narrowly as its class allows. Remove an entry once its fix has landed.
def fresh_empty_text(problem):
    # The static road reads the empty text (or ignored text alone) of a
    # language holding it as incomplete and forces a token there: `"a" | ""`,
    # Lark `"a"?`.
    return problem["empty_text"] and (
        problem["class"] == "is_complete" and problem["detail"] == "is_complete static False, dynamic True"
        or problem["step"] == 0 and problem["class"] == "forced" and problem["detail"].endswith("(dynamic complete True)"))


def no_finite_text(problem):
    # A start rule that derives no text of terminals (`root ::= "a" root`,
    # Lark `start: v` with `v: v`) stops both roads with the internal error
    # of a right-recursive cycle, or compiles on the static road while the
    # dynamic road names an empty production; the same check refuses the
    # grammars of the empty text alone.
    return (problem["class"] == "compile-InternalError" and "right-recursive cycle detected" in problem["detail"]
            or problem["class"] == "refusal" and problem["detail"].startswith("static compiles, dynamic Compilation "
                                                                             "error: the grammar accepts only the empty text"))


def end_token_as_text(problem):
    # The static road lexes the bytes of an end token, or of a token that
    # `@token(n)` names, as text.
    token = problem["token"] if isinstance(problem["token"], list) else [problem["token"]]
    special = {int(n) for n in re.findall(r"@token\((\d+)\)", problem["source"] or "")}
    return (problem["vocab"] == "small-end-bytes" and token == [road_differential.SMALL_END]
            or problem["class"] == "mask" and bool(token) and set(token) <= special)


KNOWN = {"fresh empty text": fresh_empty_text, "no finite text": no_finite_text,
         "end token as text": end_token_as_text}


def known_class(problem):
    for name, matches in KNOWN.items():
        if matches(problem):
            return name
    return None


def real_every():
    if not setting("QUARVEL_DIFF_REAL_EVERY", 0):
        return 0
    try:
        sys.path.insert(0, str(road_differential.HERE.parents[2] / "demo"))
        import harness

        (harness.shared_dir() / "vocab" / "cl100k_base.tsv").stat()
    except (OSError, SystemExit):
        # Without the shared vocabulary the small ones still run, except
        # where the inputs are required.
        if inputs_required():
            pytest.fail("the cl100k_base vocabulary is missing (required under CI and scripts/test)", pytrace=False)
        return 0
    return setting("QUARVEL_DIFF_REAL_EVERY", 0)


def test_roads_agree_on_grammar_mutants():
    # About twenty seconds on two cores at the default count.
    report = road_differential.run(setting("QUARVEL_DIFF_SEED", 54), setting("QUARVEL_DIFF_MUTANTS", 10000),
                                   real_every=real_every())
    unknown = [p for p in report["problems"] if known_class(p) is None]
    # The mutants reach past the parse: enough of them compile and walk.
    assert report["compiled"] >= report["mutants"] // 5, report
    assert not unknown, "%d disagreements (of %d mutants):\n%s" % (
        len(unknown), report["mutants"], "\n".join(road_differential.describe(p) for p in unknown[:12]))
