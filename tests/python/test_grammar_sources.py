"""Grammar-text constructors: the import pipeline runs for real, so grammar
errors reach the caller as ValueError with their display text."""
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


GRAMMAR_DEF_JSON = [
    ("{", "Grammar parse error: invalid GrammarDef JSON: EOF while parsing an object at line 1 column 1"),
    ('[[{"lhs":0,"rhs":[{"Terminal":1}]}],0,[{"Literal":{"id":0,"bytes":[97]}}]]',
     "Grammar parse error: invalid GrammarDef JSON: rule 0 refers to terminal 1, which is not in the terminal list"),
]


@pytest.mark.parametrize("text,message", GRAMMAR_DEF_JSON)
def test_compile_grammar_def_json_refusals(vocab, text, message):
    with pytest.raises(ValueError) as info:
        _quarvel._internal.compile_grammar_def_json(text, vocab)
    assert str(info.value) == message


def test_compile_grammar_def_json_gives_a_constraint(vocab):
    text = '[[{"lhs":0,"rhs":[{"Terminal":0}]}],0,[{"Literal":{"id":0,"bytes":[97]}}]]'
    constraint = _quarvel._internal.compile_grammar_def_json(text, vocab)
    assert isinstance(constraint, C)
    assert C.load(constraint.save(), vocab).save() == constraint.save()
