"""Tokens whose bytes lex two ways with one terminal ending at two offsets
(after `c`, `abc` is `ca|b|c` or `cab|c`): the static mask keeps every lexing,
as the commit and the dynamic road do. At each step of a few walks the static
mask equals the dynamic mask, and every mask bit equals the static
`validate_tokens` outcome of that token. The same holds for lexer states:
two states from which one token ends a terminal last at the same offset,
but only one of them also earlier, keep classes of their own.
"""
import random

import pytest

import _quarvel
from support import road_differential as rd

NAME_LIST = 'start: NAME ("b" NAME)*\n'
CAB = 'B: "b"\nNAME: "c" | "ca" | "cab"'
TWO_STARTS = 'start: A A B\nA: /a+|xa+|yaa+/\nB: "b"'
# (grammar, vocabulary in id order, prefix, the tokens the mask must allow)
CASES = {
    "repeat range": (NAME_LIST + 'NAME: ("a".."c") ~ 1..3', ["abc"], [0], ["abc"]),
    "regex range": (NAME_LIST + "NAME: /[abc]{1,3}/", ["a", "b", "c", "abc"], [2], ["abc"]),
    "three lexemes": ("start: NAME B NAME\n" + CAB, ["abc", "c"], [1], ["abc"]),
    "literal after": ('start: NAME B "x"\n' + CAB, ["ab", "c", "abx", "abc"], [1], ["abx"]),
    # A lexeme that may run on to a token's end needs no boundary inside
    # that token, but a longer token through the same bytes in which it
    # stops does, at every offset, and the count of lexemes matters.
    "counted lexemes": ('start: A A B\nA: /a+/\nB: "b"', ["a", "aa", "aab", "aaab", "ab", "b"], [],
                        ["a", "aa", "aab", "aaab"]),
    "ignored between": ('start: A A B\nA: /a+/\nB: "b"\n%ignore " "', ["a", "a a", "aa b", "a ab", " "], [0],
                        ["a", "a a", "aa b", "a ab", " "]),
    "three counted": ("start: A A A\nA: /a+/", ["a", "aa", "aaa", "aaaa", "b"], [2], ["a", "aa"]),
    "counted runs": ("start: A B A\nA: /a+/\nB: /b+/", ["a", "ab", "aba", "abab", "ba", "bab", "b", "aab", "abba"],
                     [7], ["a", "ba"]),
    # A lexeme that is a prefix of another ("a" of "ab") ends inside it.
    "prefix lexeme": ('start: A C B\nA: "a"\nC: "ab"\nB: "b"', ["a", "ab", "abb", "aab", "b", "abab", "aabb"], [],
                      ["a", "aab", "aabb"]),
    "prefix lexeme run": ('start: (A | C)+ B\nA: "a"\nC: "ab"\nB: "b"', ["a", "ab", "b", "abb", "aab", "abab", "bb"],
                          [], ["a", "ab", "abb", "aab", "abab"]),
    # Two lexer states in which "aab" ends A last at one offset: after "x"
    # it also ends A after one byte (A A B), after "y" it does not (A B).
    "more offsets after x": (TWO_STARTS, ["x", "y", "aab", "b"], [0], ["aab"]),
    "fewer offsets after y": (TWO_STARTS, ["x", "y", "aab", "b"], [1], []),
}
END = 9
MUTANT = ('start: list\nlist: item ("b" item)*\nitem: NAME | "x" ~ 1..3 | [NAME] "."\n'
          'NAME: ("a".."c" | "_") ~ 1..3\n%ignore " "')


def pair(source, tokens, end):
    """The two roads over the tokens (ids in order) and the end id; the ids
    every step probes."""
    vocab = _quarvel.Vocab.from_id_to_bytes({i: t for i, t in enumerate(tokens)})
    roads = tuple(cls.from_lark(source, vocab, [end]) for cls in (_quarvel.Constraint, _quarvel.DynamicConstraint))
    return roads + (list(range(len(tokens))) + [end],)


def check_step(static, dynamic, ids, s_state, d_state, prefix):
    s_mask, d_mask = rd.mask_of(static, s_state), rd.mask_of(dynamic, d_state)
    assert rd.bits(s_mask).tolist() == rd.bits(d_mask).tolist(), prefix
    allowed = set(rd.bits(s_mask).tolist())
    for token in ids:
        assert (list(s_state.validate_tokens([token])) == [token]) == (token in allowed), (prefix, token)
    return sorted(allowed)


def walk(static, dynamic, ids, rng, steps):
    s_state, d_state, prefix = static.start(), dynamic.start(), []
    for _ in range(steps + 1):
        allowed = check_step(static, dynamic, ids, s_state, d_state, prefix)
        if not allowed:
            return
        token = rng.choice(allowed)
        s_state.commit_token(token)
        d_state.commit_token(token)
        prefix.append(token)


@pytest.mark.parametrize("name", list(CASES))
def test_a_shorter_lexeme_of_a_terminal_keeps_its_token(name):
    source, texts, prefix, wanted = CASES[name]
    static, dynamic, ids = pair(source, [t.encode() for t in texts], END)
    s_state, d_state = static.start(), dynamic.start()
    s_state.commit_tokens(prefix)
    d_state.commit_tokens(prefix)
    allowed = check_step(static, dynamic, ids, s_state, d_state, prefix)
    assert [t for t in wanted if texts.index(t) not in allowed] == []
    rng = random.Random(name)
    for _ in range(3):
        walk(static, dynamic, ids, rng, 6)


def test_the_mutant_agrees_on_walks():
    static, dynamic, ids = pair(MUTANT, rd.SMALL_TOKENS, rd.SMALL_END)
    rng = random.Random(54)
    for _ in range(6):
        walk(static, dynamic, ids, rng, 8)
