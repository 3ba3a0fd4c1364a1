"""Hostile and unusual grammar texts through the front-ends, one row per case,
each in a child process so that a crash or a hang fails its own row only.

A row is a grammar built in the child, the expected outcome kind ("ok" or
"ValueError") and the expected value: for "ok" what `result` holds (whether
the pieces of text are accepted as a complete text, with every mask bit equal
to the outcome of committing that token on the way), for "ValueError" the
message. Deep shapes run on a 256 KB thread, as a serving stack would call the
library; the time bound is generous and only catches hangs."""
import pytest

from support.child_case import run_case

PRELUDE = """
import _quarvel
D = _quarvel.DynamicConstraint
TOKENS = {0: b"a", 1: b"(", 2: b")", 3: b"caf\\xc3\\xa9", 4: b"caf\\xc3\\x83\\xc2\\xa9", 5: b"b", 6: b"\\xc3\\xa9"}
VOCAB = _quarvel.Vocab.from_id_to_bytes(TOKENS)

def complete_after(constraint, pieces):
    # Before each piece, every mask bit equals the outcome of committing that
    # token after the text so far.
    import numpy as np
    state, text = constraint.start(), b""
    for piece in pieces:
        words = np.zeros(constraint.mask_len(), dtype=np.int32)
        state.fill_mask(words)
        for token in TOKENS:
            trial = constraint.start()
            if text:
                trial.commit_bytes(text)
            try:
                trial.commit_token(token)
                committed = True
            except ValueError:
                committed = False
            assert committed == bool((int(words[token // 32]) >> (token % 32)) & 1), (text, token)
        state.commit_bytes(piece)
        text += piece
    return state.is_complete()
"""

def chain(template, last, count):
    """Source lines that build a chain of `count` rules in the child."""
    return f"'\\n'.join([{template!r}.format(i=i, j=i + 1) for i in range({count} - 1)] + [{last!r}.format(i={count} - 1)])"


ROWS = [
    # Deep shapes on a small stack.
    ("qvel terminal chain 300", 256,
     "src = 'start s; nt s ::= T0;\\n' + " + chain('internal t T{i} ::= "a" T{j};', 'internal t T{i} ::= \"a\";', 300) + "\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'a' * 300])",
     "ok", True),
    ("qvel terminal chain 300 with subtraction", 256,
     "src = 'start s; nt s ::= T0;\\n' + " + chain('internal t T{i} ::= \"a\" T{j} - \"b\";', 'internal t T{i} ::= \"a\";', 300) + "\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'a' * 300])",
     "ok", True),
    ("qvel terminal chain past the inlining limit", 256,
     "src = 'start s; nt s ::= T0;\\n' + " + chain('internal t T{i} ::= "a" T{j};', 'internal t T{i} ::= \"a\";', 2000) + "\n"
     "result = D.from_qvel_grammar(src, VOCAB)",
     "ValueError", "Grammar parse error: inlined terminal rule T1487 nests deeper than the limit of 1024 levels"),
    ("qvel 250 nested parentheses", 256,
     "src = 'start s; nt s ::= ' + '(' * 250 + '\"a\"' + ')' * 250 + ';'\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'a'])",
     "ok", True),
    ("qvel regex nested 240 deep", 256,
     "src = 'start s; nt s ::= A; t A ::= /' + '(' * 240 + 'a' + ')' * 240 + '/;'\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'a'])",
     "ok", True),
    ("qvel nested repetition 100 deep", 256,
     "src = 'start s; nt s ::= ' + '(' * 100 + '\"a\"' + ')*' * 100 + ';'\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'a', b'a'])",
     "ok", True),
    ("qvel rule chain 3000", 256,
     "src = 'start r0;\\n' + " + chain('nt r{i} ::= r{j};', 'nt r{i} ::= \"a\";', 3000) + "\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'a'])",
     "ok", True),
    ("qvel wrapping chain 3000", 256,
     "src = 'start r0;\\n' + " + chain('nt r{i} ::= \"(\" r{j} \")\";', 'nt r{i} ::= \"a\";', 3000) + "\n"
     "result = complete_after(D.from_qvel_grammar(src, VOCAB), [b'(' * 2999 + b'a' + b')' * 2999])",
     "ok", True),
    ("lark 250 nested parentheses", 256,
     "src = 'start: ' + '(' * 250 + '\"a\"' + ')' * 250\n"
     "result = complete_after(D.from_lark(src, VOCAB), [b'a'])",
     "ok", True),
    ("lark terminal chain 300", 256,
     "src = 'start: T0\\n' + " + chain('T{i}: \"a\" T{j}', 'T{i}: \"a\"', 300) + "\n"
     "result = complete_after(D.from_lark(src, VOCAB), [b'a' * 300])",
     "ok", True),
    ("lark rule chain 3000", 256,
     "src = 'start: r0\\n' + " + chain('r{i}: r{j}', 'r{i}: \"a\"', 3000) + "\n"
     "result = complete_after(D.from_lark(src, VOCAB), [b'a'])",
     "ok", True),
    ("ebnf 250 nested parentheses", 256,
     "src = 'root ::= ' + '(' * 250 + '\"a\"' + ')' * 250\n"
     "result = complete_after(D.from_ebnf(src, VOCAB), [b'a'])",
     "ok", True),
    ("grammar-def JSON rule chain 3000", 256,
     "import json\n"
     "rules = [{'lhs': i, 'rhs': [{'Nonterminal': i + 1}]} for i in range(2999)] + [{'lhs': 2999, 'rhs': [{'Terminal': 0}]}]\n"
     "result = type(_quarvel._internal.compile_grammar_def_json(json.dumps([rules, 0, [{'Literal': {'id': 0, 'bytes': [97]}}]]), VOCAB)).__name__",
     "ok", "Constraint"),
    # Non-ASCII text matches the UTF-8 its author wrote.
    ("ebnf literal café", 0, "result = complete_after(D.from_ebnf('root ::= \"caf\\u00e9\"', VOCAB), [b'caf\\xc3\\xa9'])",
     "ok", True),
    ("lark literal café", 0, "result = complete_after(D.from_lark('start: \"caf\\u00e9\"', VOCAB), [b'caf\\xc3\\xa9'])",
     "ok", True),
    ("lark regex with é in a class", 0,
     "result = complete_after(D.from_lark('start: X\\nX: /caf[\\u00e9]/', VOCAB), [b'caf\\xc3\\xa9'])", "ok", True),
    ("ebnf class with é", 0,
     "result = complete_after(D.from_ebnf('root ::= \"caf\" [\\u00e9]', VOCAB), [b'caf\\xc3\\xa9'])", "ok", True),
    # Clear errors.
    ("qvel count range with min above max", 0, "result = D.from_qvel_grammar('start s; nt s ::= \"a\"{5,2};', VOCAB)",
     "ValueError", "Grammar parse error: invalid repetition count {5,2}: the minimum is above the maximum"),
    ("qvel empty production", 0, "result = D.from_qvel_grammar('start s; nt s ::= ;', VOCAB)", "ValueError",
     "Compilation error: the grammar accepts only the empty text: start rule s has only the empty production"),
    ("lark empty production", 0, "result = D.from_lark('start:', VOCAB)", "ValueError",
     "Compilation error: the grammar accepts only the empty text: start rule start has only the empty production"),
    # Right-corner inlining of an ambiguous, nullable grammar multiplies its
    # rules at every step.
    ("qvel ambiguous nullable right corners", 0,
     "result = D.from_qvel_grammar('start e; nt e ::= e \"+\" e | e e | \"a\" | \"(\" e \")\" | ;', VOCAB)",
     "ValueError", "Compilation error: grammar normalization grew past its limit of 20000 rules"),
    # Left-corner expansion of an ambiguous left-recursive grammar multiplies
    # its bodies along the cycle: it took tens of gigabytes before the limit.
    ("qvel ambiguous left corners, dynamic", 0,
     "result = D.from_qvel_grammar('start e; nt e ::= e \"+\" | e e | \"a\";', VOCAB)",
     "ValueError", "Compilation error: grammar normalization grew past its limit of 20000 rules"),
    ("qvel ambiguous left corners, static", 0,
     "result = _quarvel.Constraint.from_qvel_grammar('start e; nt e ::= e \"+\" | e e | \"a\";', VOCAB)",
     "ValueError", "Compilation error: grammar normalization grew past its limit of 20000 rules"),
    ("ebnf empty production", 0, "result = D.from_ebnf('root ::=', VOCAB)", "ValueError",
     "Compilation error: the grammar accepts only the empty text: start rule root has only the empty production"),
    ("ebnf empty production closed by an end token", 0,
     "c = D.from_ebnf('root ::=', VOCAB, [9])\ns = c.start()\ns.commit_token(9)\nresult = s.is_complete()", "ok", True),
    ("ebnf empty class", 0, "result = complete_after(D.from_ebnf('root ::= \"a\" | []', VOCAB), [b'a'])", "ok", True),
    ("ebnf empty negated class", 0, "result = complete_after(D.from_ebnf('root ::= [^]', VOCAB), [b'\\xc3\\xa9'])",
     "ok", True),
]


@pytest.mark.parametrize("name,stack_kb,code,kind,value", ROWS, ids=[row[0] for row in ROWS])
def test_front_input(name, stack_kb, code, kind, value):
    outcome = run_case(PRELUDE + code + "\n", timeout=120, stack_kb=stack_kb)
    assert (outcome.kind, outcome.value) == (kind, value), outcome
