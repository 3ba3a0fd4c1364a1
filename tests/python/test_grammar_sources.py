"""Grammar-text constructors: the import pipeline runs for real, so grammar
errors reach the caller as ValueError with their display text."""
import json

import pytest

import _quarvel
from conftest import raises_internal

C, D = _quarvel.Constraint, _quarvel.DynamicConstraint

REFUSED = [
    (C.from_qvel_grammar, 'nt x ::= "a";', "Grammar parse error: grammar has no 'start' declaration"),
    (D.from_qvel_grammar, 'start y; nt x ::= "a";', "Grammar parse error: undefined start rule: y"),
    (C.from_qvel_grammar, "/* open", "Grammar parse error: unterminated block comment"),
    (C.from_ebnf, "x ::= (", "Grammar parse error: unexpected end of input"),
    (D.from_ebnf, "x ::= (", "Grammar parse error: unexpected end of input"),
]


@pytest.mark.parametrize("constructor,source,message", REFUSED)
def test_grammar_errors_are_value_errors(vocab, constructor, source, message):
    with pytest.raises(ValueError) as info:
        constructor(source, vocab)
    assert str(info.value) == message


STATIC = [
    (C.from_qvel_grammar, 'start x; nt x ::= "a" | "b";'),
    (C.from_lark, 'start: "a" "b"'),
    (C.from_ebnf, 'x ::= "a" "b"'),
]


@pytest.mark.parametrize("constructor,source", STATIC)
def test_static_compile_gives_a_constraint_that_saves_and_loads(vocab, constructor, source):
    constraint = constructor(source, vocab, [5])
    assert isinstance(constraint, C)
    saved = constraint.save()
    assert C.load(saved, vocab).save() == saved


DYNAMIC = [
    (D.from_qvel_grammar, 'start x; nt x ::= "a" x | "b";'),
    (D.from_lark, 'start: "a" "b"'),
    (D.from_ebnf, 'x ::= "a" "b"'),
]


@pytest.mark.parametrize("constructor,source", DYNAMIC)
def test_dynamic_compile_gives_a_working_constraint(vocab, constructor, source):
    # The end token has no bytes of its own here: an end id that also names
    # vocabulary bytes would stand for the end only.
    state = constructor(source, vocab, [5]).start()
    state.commit_token(0)
    assert not state.is_complete()
    state.commit_token(1)
    assert not state.is_complete()
    state.commit_token(5)
    assert state.is_complete()


def grammar_def(rules, terminals, start=0, ignore=None):
    """GrammarDef JSON: rules as (lhs, [("T" | "N", id), ...]), terminals as
    JSON terminal records."""
    kinds = {"T": "Terminal", "N": "Nonterminal"}
    rule_list = [{"lhs": lhs, "rhs": [{kinds[k]: i} for k, i in rhs]} for lhs, rhs in rules]
    return json.dumps({"rules": rule_list, "start": start, "terminals": terminals, "ignore_terminal": ignore})


def literal(id, text):
    return {"Literal": {"id": id, "bytes": list(text.encode())}}


INVALID = "Grammar parse error: invalid GrammarDef JSON: "
GRAMMAR_DEF_JSON = [
    ("{", INVALID + "EOF while parsing an object at line 1 column 1"),
    (grammar_def([(0, [("T", 1)])], [literal(0, "a")]),
     INVALID + "rule 0 refers to terminal 1, which is not in the terminal list"),
    # Terminal ids number the list: a gap, a repeat and the end-of-input id.
    (grammar_def([(0, [("T", 1)])], [literal(1, "a")]),
     INVALID + "terminal 0 has id 1, not below the terminal count 1 (terminal ids number the list from 0 without gaps)"),
    (grammar_def([(0, [("T", 0)])], [literal(0, "a"), literal(0, "b")]),
     INVALID + "terminal 1 repeats the id 0 of terminal 0"),
    (grammar_def([(0, [("T", 4294967295)])], [literal(4294967295, "a")]),
     INVALID + "terminal 0 has the reserved terminal id 4294967295"),
    (grammar_def([(0, [("T", 0)])], [literal(0, "a")], ignore=1),
     INVALID + "the ignore terminal 1 is not in the terminal list"),
    # A nonterminal id of 10^8 in a small text once sized the tables.
    (grammar_def([(0, [("N", 10**8)]), (10**8, [("T", 0)])], [literal(0, "a")]),
     INVALID + "rule 0 has nonterminal id 100000000, not below the nonterminal id limit 3 "
               "(the number of nonterminal mentions in the rules)"),
    (grammar_def([(0, [("T", 0)])], [{"Pattern": {"id": 0, "pattern": "(", "utf8": False}}]),
     INVALID + "terminal 0 has a pattern that is not a terminal pattern: "),
    (grammar_def([(0, [("T", 0)])], [{"Pattern": {"id": 0, "pattern": "a\\b", "utf8": True}}]),
     INVALID + "terminal 0 has a pattern that is not a terminal pattern: it holds an assertion"),
    # A special token that `load` would refuse is refused before compiling.
    (grammar_def([(0, [("T", 0)])], [{"SpecialToken": {"id": 0, "token_id": 2097152}}]),
     "Compilation error: token id 2097152 exceeds the largest loadable id 2097151"),
]


@pytest.mark.parametrize("text,message", GRAMMAR_DEF_JSON)
def test_compile_grammar_def_json_refusals(vocab, text, message):
    with pytest.raises(ValueError) as info:
        _quarvel._internal.compile_grammar_def_json(text, vocab)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("terminals", [
    [literal(0, "a"), literal(1, "b")],
    [literal(1, "b"), literal(0, "a")],
    [{"Pattern": {"id": 1, "pattern": "b", "utf8": False}}, {"Pattern": {"id": 0, "pattern": "[a]", "utf8": True}}],
])
def test_grammar_def_json_terminals_are_read_by_id(vocab, terminals):
    # s ::= T0 T1 is "ab" whatever the order of the terminal list; the
    # dynamic constraint of the same grammar text is the oracle.
    text = grammar_def([(0, [("T", 0), ("T", 1)])], terminals)
    static = _quarvel._internal.compile_grammar_def_json(text, vocab).start()
    dynamic = D.from_qvel_grammar('start s; nt s ::= "a" "b";', vocab).start()
    for token in (0, 1, None):
        assert static.mask().tolist() == dynamic.mask().tolist()
        assert static.is_complete() == dynamic.is_complete()
        if token is not None:
            static.commit_token(token)
            dynamic.commit_token(token)
    assert static.is_complete()


def test_compile_grammar_def_json_gives_a_constraint(vocab):
    text = '[[{"lhs":0,"rhs":[{"Terminal":0}]}],0,[{"Literal":{"id":0,"bytes":[97]}}]]'
    constraint = _quarvel._internal.compile_grammar_def_json(text, vocab)
    assert isinstance(constraint, C)
    assert C.load(constraint.save(), vocab).save() == constraint.save()
