"""Every message of the Lark and EBNF front-ends as a user sees it: the
ValueError of DynamicConstraint.from_lark / from_ebnf with a tiny vocabulary.
The whole text is tokenized before it is parsed, so a bad character wins
over an earlier syntax error."""
import pytest

import _quarvel

D = _quarvel.DynamicConstraint

LARK = [
    ('A: "z".."a"', 'invalid Lark literal range z..a'),
    ('A: "ab".."c"', 'Lark literal ranges currently require single-byte endpoints'),
    ('A: "a".."\\xe9"', 'Lark literal ranges currently require single-byte endpoints'),
    ('A: "".."a"', 'Lark literal ranges currently require single-byte endpoints'),
    ('A: "a"..', 'expected literal after .. in Lark literal range, got end of input'),
    ('A: "a"..B', 'expected literal after .. in Lark literal range, got Terminal("B")'),
    ('%ignore " "\n%ignore WS\n', 'empty grammar'),
    ('a: "x"\n%ignore', 'expected atom, got None'),
    ('a: "x"\n%ignore\n', 'expected atom, got Some(Newline)'),
    ('a: "x"\n%ignore |', 'expected atom, got Some(Pipe)'),
    ('%ignore WS+\nWS: " "\na: WS', 'expected rule name, got Plus'),
    ('', 'empty grammar'),
    ('# comment\n%import common.WS\n%declare X\n\n', 'empty grammar'),
    ('a: B\n?', 'expected rule name, got end of input'),
    ('!?', 'expected rule name, got end of input'),
    ('"x": a', 'expected rule name, got Literal("x")'),
    ('a: B**\nB: "b"', 'expected rule name, got Star'),
    ('a: B )', 'expected rule name, got RParen'),
    ('a: B, C', 'expected rule name, got Comma'),
    ('a: B 3', 'expected rule name, got Number(3)'),
    ('a b: c', 'expected Colon, got Ident("b")'),
    ('a', 'expected Colon, got end of input'),
    ('a.2', 'expected Colon, got end of input'),
    ('a.b: c', 'expected Colon, got Dot'),
    ('a: (B', 'expected RParen, got end of input'),
    ('a: (B\n)', 'expected RParen, got Newline'),
    ('a: [B)', 'expected RBracket, got RParen'),
    ('a: [B', 'expected RBracket, got end of input'),
    ('a: B ->', 'expected alias name after ->, got end of input'),
    ('a: B -> "x"', 'expected alias name after ->, got Literal("x")'),
    ('a: B ~ c', 'expected number after ~'),
    ('a: B ~', 'expected number after ~'),
    ('a: B ~ 2..c', 'expected number after ..'),
    ('a: B ~ 2..', 'expected number after ..'),
    ('a: B ~ 4..2', 'tilde max must be >= min'),
    ('a b: c\nd: {', "unexpected character '{' at position 10"),
    ('a: (\nb: @token(x)', 'expected @token(<token-id>)'),
    ('A: B\nB: A', 'cyclic Lark terminal definition involving A'),
    ('A: A "x"', 'cyclic Lark terminal definition involving A'),
    ('s: A\nA: B\nB: C | "b"\nC: B', 'cyclic Lark terminal definition involving B'),
    ('A: b\nb: "x"', 'terminal rule A references nonterminal b'),
    ('A: C', 'terminal rule A references undefined rule C'),
    ('%ignore ws\nws: " "\na: ws', 'terminal rule __IGNORE references nonterminal ws'),
    ('%import common.WS\n%ignore WS\na: "x"', 'terminal rule __IGNORE references undefined rule WS'),
    ('a: b', 'unknown Lark rule reference b'),
    ('a: (B | [c])\nB: "b"', 'unknown Lark rule reference c'),
    ('A: B\nB: A\nC: d\nd: "x"', 'terminal rule C references nonterminal d'),
    ('a: zz\nA: A', 'cyclic Lark terminal definition involving A'),
]

EBNF = [
    ('x ::= "abc', 'unterminated string literal'),
    ('x ::= "a\\', 'unexpected end of input in string escape'),
    ('x ::= "\\x4', 'incomplete hex escape'),
    ('x ::= "\\x4"', 'invalid hex digit \'"\''),
    ('x ::= "\\xg1"', "invalid hex digit 'g'"),
    ('x ::= [a', 'unterminated char class'),
    ('x ::= [^', 'unterminated char class'),
    ('x ::= [a\\', 'unterminated char class escape'),
    ('x ::= @token(x)', 'expected @token(<token-id>)'),
    ('x ::= @token(3', 'expected @token(<token-id>)'),
    ('x ::= @token(4294967296)', 'special LLM token id does not fit in u32'),
    ('x ::= 5', "unexpected character '5'"),
    ('x ::= a;', "unexpected character ';'"),
    ('x ::= (a b]', "unexpected character ']'"),
    ('root ::= item+\n| other', 'expected rule name, found Pipe'),
    ('x ::= a**', 'expected rule name, found Star'),
    ('x :: y', 'expected rule name, found Separator'),
    ('x ::= a\n[a-z] ::= b', 'expected rule name, found CharClass { def: "a-z", negate: false }'),
    ('x ::= a\n"q" ::= b', 'expected rule name, found Literal("q")'),
    ('x ::= a )', 'expected rule name, found RParen'),
    ('x y', 'expected Separator, found Ident("y")'),
    ('x @token(9)', 'expected Separator, found SpecialToken(9)'),
    ('x [^\\t]', 'expected Separator, found CharClass { def: "\\\\t", negate: true }'),
    ('x ::= (a\n)', 'expected RParen, found Newline'),
    ('x', 'unexpected end of input'),
    ('x ::= (a | b', 'unexpected end of input'),
    ('', 'empty grammar'),
    ('\n# only a comment\n\n', 'empty grammar'),
    ('x ::= a**\ny ::= ;', "unexpected character ';'"),
]


@pytest.mark.parametrize("constructor,text,message",
                         [(D.from_lark, t, m) for t, m in LARK] + [(D.from_ebnf, t, m) for t, m in EBNF])
def test_front_end_messages(vocab, constructor, text, message):
    with pytest.raises(ValueError) as info:
        constructor(text, vocab)
    assert str(info.value) == "Grammar parse error: " + message


def test_deep_nesting_is_refused(vocab):
    with pytest.raises(ValueError, match="expression nesting exceeds the limit of 256 levels"):
        D.from_lark("a: " + "(" * 300 + "B" + ")" * 300 + "\nB: \"b\"", vocab)
