"""`forced` from its definition, for oracle tests: per forced byte a whole
mask, and trial commits on states replayed from the start."""

import numpy as np


class ForcedByDefinition:
    """`forced` from its definition: per forced byte a whole mask, whose
    allowed tokens with bytes must all begin with one byte (no special token
    allowed) and whose commit must keep the parse alive, stopping at a
    complete text; the bytes split into the longest tokens unless a longer
    one starts with the rest; else single allowed tokens followed."""

    def __init__(self, token_bytes, specials):
        size = max(list(token_bytes) + list(specials)) + 1
        self.first = np.full(size, -1, dtype=np.int32)  # -1: no bytes, -2: empty bytes
        for token, text in token_bytes.items():
            self.first[token] = text[0] if text else -2
        self.first[list(specials)] = -1  # a special token stands for its terminal, never its bytes
        self.by_text = {}
        self.prefixes = set()
        for token in sorted(token_bytes):
            text = token_bytes[token]
            if text:
                self.by_text.setdefault(text, token)
                self.prefixes.update(text[:k] for k in range(1, len(text)))
        self.longest = max(map(len, self.by_text))

    def split(self, text):
        out, p = [], 0
        while p < len(text):
            rest = text[p:]
            if rest in self.prefixes:
                return out
            best = next((rest[:k] for k in range(min(len(rest), self.longest), 0, -1) if rest[:k] in self.by_text), None)
            if best is None:
                return out
            out.append(self.by_text[best])
            p += len(best)
        return out

    def allowed(self, state):
        return np.flatnonzero(state.mask())

    def __call__(self, replay):
        if replay().is_complete():
            return []
        state, text = replay(), b""
        while len(text) < 10000:
            allowed = self.allowed(state)
            if any(self.first[allowed] == -1):
                break  # a special token beside the bytes
            firsts = set(self.first[allowed].tolist()) - {-2}
            if len(firsts) != 1:
                break
            byte = bytes([firsts.pop()])
            try:
                state.commit_bytes(byte)
            except ValueError:
                break
            text += byte
            if state.is_complete():
                break
        tokens = self.split(text)
        if tokens:
            return tokens
        state, out = replay(), []
        while len(out) < 10000:
            allowed = self.allowed(state)
            if len(allowed) != 1:
                break
            out.append(int(allowed[0]))
            state.commit_token(out[-1])
            if state.is_complete():
                break
        return out


def assert_forced_on_byte_prefixes(constraint, reference, texts, where=None):
    """`forced` after every byte prefix of each text equals the definition's;
    returns how many prefixes forced something."""
    returned = 0
    for text in texts:
        for cut in range(len(text) + 1):
            def replay():
                state = constraint.start()
                state.commit_bytes(text[:cut])
                return state
            forced = replay().forced()
            assert forced == reference(replay), (where, text[:cut])
            returned += bool(forced)
    return returned
