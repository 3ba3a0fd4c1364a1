"""Hostile values at the module boundary, each case in a child process so that
a crash or a hang fails its own row only."""
import pytest

from support.child_case import run_case

# A sequence that claims a length it does not have: its items end after
# `items` with the IndexError of the host's sequence protocol. The address
# space is capped 2 GiB above what the child already uses, so a reservation
# sized by the claim (10**9 ids are 4 GB) fails instead of passing unseen.
LYING_SEQUENCE = """
import resource

import _quarvel

with open("/proc/self/status") as status:
    used_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
limit = used_kb * 1024 + 2 * 1024**3
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

class Claims:
    def __init__(self, length, items):
        self.length, self.items = length, items
    def __len__(self):
        return self.length
    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError("claimed more items than it holds")
        return self.items[i]

vocab = _quarvel.Vocab.from_dict({b"a": 0})
GRAMMAR = 'start s; nt s ::= "a"*;'
"""

LYING_LENGTH_CASES = [
    ("commit_tokens, 2**62", "_quarvel.DynamicConstraint.from_qvel_grammar(GRAMMAR, vocab).start()"
     ".commit_tokens(Claims(2**62, [0]))"),
    ("commit_tokens, 10**9", "_quarvel.DynamicConstraint.from_qvel_grammar(GRAMMAR, vocab).start()"
     ".commit_tokens(Claims(10**9, [0, 0]))"),
    ("end_token_ids, 2**62", "_quarvel.DynamicConstraint.from_qvel_grammar(GRAMMAR, vocab, Claims(2**62, [5]))"),
    ("end_token_ids, 10**9", "_quarvel.DynamicConstraint.from_qvel_grammar(GRAMMAR, vocab, Claims(10**9, [5]))"),
]


@pytest.mark.parametrize("name,call", LYING_LENGTH_CASES, ids=[c[0] for c in LYING_LENGTH_CASES])
def test_a_claimed_length_reserves_nothing_it_does_not_hold(name, call):
    # The items are read up to the point where the sequence itself refuses,
    # and that refusal is what the caller sees: neither an internal error nor
    # a reservation of the claimed size.
    outcome = run_case(LYING_SEQUENCE + "\nresult = " + call + "\n", timeout=60)
    assert outcome.kind == "IndexError", outcome
    assert outcome.value == "claimed more items than it holds", outcome
