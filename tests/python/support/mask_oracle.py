"""The mask oracle shared by the tests: after a prefix (token ids, or bytes),
a token's mask bit is set exactly when committing it after that prefix
succeeds."""

import numpy as np


def started(constraint, prefix):
    state = constraint.start()
    if isinstance(prefix, bytes):
        state.commit_bytes(prefix)
    else:
        state.commit_tokens(prefix)
    return state


def commit_succeeds(constraint, prefix, token):
    """Whether committing `token` after the prefix succeeds."""
    state = started(constraint, prefix)
    try:
        state.commit_token(token)
        return True
    except ValueError:
        return False


def assert_mask_bits_commit(constraint, prefix, probes, where=None):
    """Returns the state after the prefix."""
    state = started(constraint, prefix)
    mask = np.zeros(constraint.mask_len(), dtype=np.int32)
    state.fill_mask(mask)
    for probe in probes:
        ok = commit_succeeds(constraint, prefix, probe)
        assert bool((mask[probe // 32] >> (probe % 32)) & 1) == ok, (where, len(prefix), probe)
    return state
