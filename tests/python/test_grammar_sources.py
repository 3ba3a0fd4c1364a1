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


ACCEPTED = [
    (C.from_qvel_grammar, 'start x; nt x ::= "a" | "b";'),
    (D.from_qvel_grammar, 'start x; nt x ::= "a" | "b";'),
    (C.from_lark, 'start: "a" "b"'),
    (D.from_lark, 'start: "a" "b"'),
    (C.from_ebnf, 'x ::= "a" "b"'),
]


@pytest.mark.parametrize("constructor,source", ACCEPTED)
def test_valid_grammars_pass_the_import_and_stop_at_the_compile(vocab, constructor, source):
    with raises_internal("is not built yet"):
        constructor(source, vocab, [1])
