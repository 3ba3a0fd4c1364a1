"""Both roads on grammar mutants (qvel, Lark, EBNF): what one refuses the other
refuses, always with a ValueError; along random walks under the static mask
the masks, `is_complete`, `forced` (unless QUARVEL_DIFF_FORCED=0) and the commits agree, and a mask bit is
set exactly when committing that token succeeds.

The mutants are fixed by the seed; QUARVEL_DIFF_MUTANTS raises their count
for a longer local run (QUARVEL_DIFF_SEED picks another set, and
QUARVEL_DIFF_REAL_EVERY=N compiles every Nth mutant on cl100k_base; off by default: a static mask
through the dynamic fallback can take minutes on an ambiguous mutant there). A
failure prints each case with its source text, vocabulary, step, prefix and
token, ready to become a regression row."""
import os
import sys

import pytest

from conftest import inputs_required
from support import road_differential


def setting(name, default):
    return int(os.environ.get(name, "") or default)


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
    # About forty seconds on two cores at the default count.
    report = road_differential.run(setting("QUARVEL_DIFF_SEED", 54), setting("QUARVEL_DIFF_MUTANTS", 10000),
                                   real_every=real_every())
    problems = report["problems"]
    # The mutants reach past the parse: enough of them compile and walk.
    assert report["compiled"] >= report["mutants"] // 5, report
    assert not problems, "%d disagreements (of %d mutants):\n%s" % (
        len(problems), report["mutants"], "\n".join(road_differential.describe(p) for p in problems[:12]))
