"""Seed grammars in the three text forms (qvel, Lark, EBNF) and a seeded
mutator over their lexical tokens. A mutant is a pure function of
(run seed, index): it can be rebuilt anywhere from those two numbers, so a
failure found in a child process is reported with its source text.

Most mutants do not parse; that is what makes them worth compiling: both
roads must refuse them the same way."""
import random
import re

SEEDS = {
    "qvel": [
        'start s; nt s ::= "a" | "b" s;',
        'start s; nt s ::= "[" (s ("," s)*)? "]" | N; t N ::= /[01]+/;',
        'start s; nt s ::= A+; t A ::= "a" B - "ab"; internal t B ::= "b" C | "("; internal t C ::= "a"? ")";',
        'start e; nt e ::= e "+" e | e "*" e | "(" e ")" | N; t N ::= /[0-9]+/;',
        'start s; ignore WS; nt s ::= W ("," W)*; t W ::= [a-c]+; t WS ::= / +/;',
        'start s; nt s ::= "x"{2,3} "a"? ("b" | "c")*;',
        'start s; nt s ::= @token(3) "a" | "ab" s "b";',
        'start s; nt s ::= t "a"; nt t ::= "b" | "c" t;',
        'start s; nt s ::= K; t K ::= "caf" [\\xc3] [\\xa9] | /[a-b]{1,4}/;',
    ],
    "lark": [
        'start: "a" "b"',
        'start: value\nvalue: "{" [pair ("," pair)*] "}" | STRING | "ab"\npair: STRING ":" value\nSTRING: /"[a-b]*"/',
        'start: X+\nX: /caf[\\xc3][\\xa9]/ | "ab"',
        'start: item*\n?item: DASH | WORD | group\ngroup: STAR item* CLOSE\nDASH: "-"\nSTAR: "*"\nCLOSE: "="\nWORD: /[a-z]+/\n%ignore " "',
        'start: list\nlist: item ("," item)*\nitem: NAME | "x" ~ 1..3 | [NAME] "."\nNAME: ("a".."c" | "_")+\n%ignore " "',
        '?start: sum\n?sum: atom | sum "+" atom\natom: NUMBER | "(" sum ")"\nNUMBER: /[0-9]+/\n%ignore /[ ]+/',
        'start: A B? C*\nA: "a"\nB: "b"\nC: "c" | "ab"',
    ],
    "ebnf": [
        'root ::= "a" "b"',
        'root ::= item ("," item)*\nitem ::= [a-b]+ | "(" root ")" | "caf\\xc3\\xa9" | [^]',
        'root ::= "a" | "b" root',
        'root ::= ws value ws\nvalue ::= "[" ws (value (ws "," ws value)*)? ws "]" | [0-9]+ | "ab"\nws ::= [ ]*',
        'root ::= x{2,3} y?\nx ::= "a" | "b"\ny ::= [c-e]*',
        'root ::= ( "(" root ")" )* "x"',
    ],
}

_TOKEN = re.compile(r'''
    (?P<ws>\s+)
  | (?P<lit>"(?:[^"\\\n]|\\.)*"i?)
  | (?P<regex>/(?![/*])(?:[^/\\\n]|\\.)+/[a-z0-9]*)
  | (?P<cls>\[(?:[^\]\\\n]|\\.)*\])
  | (?P<name>[?!]?[A-Za-z_][A-Za-z0-9_.]*)
  | (?P<num>[0-9]+)
  | (?P<op>::=|:=|->|\.\.|[:;|*+?(){},~\-@%!.=\[\]])
  | (?P<other>.)
''', re.X | re.S)

QUANTIFIERS = {
    "qvel": ["*", "+", "?", "{2}", "{0,3}", "{1,}", "{0}", "{0,1}"],
    "ebnf": ["*", "+", "?", "{2}", "{0,3}", "{1,}", "{0}", "{0,1}"],
    "lark": ["*", "+", "?", " ~ 2", " ~ 0..2", " ~ 1..3"],
}
LITERALS = ['"a"', '"b"', '"ab"', '""', '"("', '"x"', '"\\xc3\\xa9"', '"a"*', '("a" | "")']
DEFINES = {"qvel": "::=", "ebnf": "::=", "lark": ":"}


def tokens_of(kind, text):
    out = []
    for match in _TOKEN.finditer(text):
        group, value = match.lastgroup, match.group()
        if group == "cls" and kind == "lark":
            # A Lark bracket is an optional group, not a class.
            out.extend([("op", "[")] + tokens_of(kind, value[1:-1]) + [("op", "]")])
            continue
        out.append((group, value))
    return out


def rule_bodies(kind, toks):
    """Half-open token ranges of the rule bodies (after the defining
    operator, up to the end of the rule)."""
    define = DEFINES[kind]
    heads = [i for i, (_, v) in enumerate(toks) if v == define]
    spans = []
    for number, head in enumerate(heads):
        end = len(toks)
        if kind == "qvel":
            end = next((j for j in range(head, len(toks)) if toks[j][1] == ";"), len(toks))
        elif number + 1 < len(heads):
            end = heads[number + 1] - 1
        # Lark lines after the last rule (%ignore) are not part of a body.
        for j in range(head + 1, end):
            if toks[j][1] == "%":
                end = j
                break
        while end > head + 1 and toks[end - 1][0] == "ws":
            end -= 1
        spans.append((head + 1, end))
    return spans


def _solid(toks):
    return [i for i, (g, _) in enumerate(toks) if g != "ws"]


def mutate_once(rng, kind, toks):
    solid = _solid(toks)
    if not solid:
        return toks + [("lit", rng.choice(LITERALS))]
    op = rng.randrange(10)
    i, j = rng.choice(solid), rng.choice(solid)
    toks = list(toks)
    if op == 0:    # swap two tokens
        toks[i], toks[j] = toks[j], toks[i]
    elif op == 1:  # duplicate a token
        toks.insert(i, toks[i])
        toks.insert(i + 1, ("ws", " "))
    elif op == 2:  # delete a token
        del toks[i]
    elif op == 3:  # change or add a quantifier
        quantifiers = [k for k in solid if toks[k][1] in ("*", "+", "?") or toks[k][1].startswith("{")]
        q = rng.choice(QUANTIFIERS[kind])
        if quantifiers and rng.random() < 0.6:
            toks[rng.choice(quantifiers)] = ("op", q)
        else:
            toks.insert(i + 1, ("op", q))
    elif op == 4:  # insert a literal
        toks[i + 1:i + 1] = [("ws", " "), ("lit", rng.choice(LITERALS)), ("ws", " ")]
    elif op == 5:  # replace a rule body by another's
        spans = rule_bodies(kind, toks)
        if len(spans) >= 2:
            a, b = rng.sample(spans, 2)
            toks = toks[:a[0]] + toks[b[0]:b[1]] + toks[a[1]:]
        elif spans:
            a = spans[0]
            toks = toks[:a[0]] + [("ws", " "), ("lit", rng.choice(LITERALS))] + toks[a[1]:]
    elif op == 6:  # add an alternative, sometimes the empty one
        alternative = [("ws", " "), ("op", "|")]
        if rng.random() < 0.6:
            alternative += [("ws", " "), ("lit", rng.choice(LITERALS))]
        toks[i + 1:i + 1] = alternative + [("ws", " ")]
    elif op == 7:  # change a character of a literal, or empty it
        literals = [k for k in solid if toks[k][0] == "lit"]
        if literals:
            k = rng.choice(literals)
            body = toks[k][1][1:-1]
            if body and rng.random() < 0.7:
                p = rng.randrange(len(body))
                body = body[:p] + rng.choice("abx(") + body[p + 1:]
            else:
                body = ""
            toks[k] = ("lit", '"' + body + '"')
    elif op == 8:  # a name in place of another token: recursion, undefined names
        names = sorted({v for g, v in toks if g == "name" and not v.startswith(("%", "?", "!"))})
        if names:
            toks[i] = ("name", rng.choice(names))
    else:          # group a run of tokens
        lo, hi = min(i, j), max(i, j)
        toks = toks[:lo] + [("op", "(")] + toks[lo:hi + 1] + [("op", ")")] + toks[hi + 1:]
    return toks


def mutant(run_seed, index):
    """The (kind, seed number, text) of mutant `index` of the run."""
    rng = random.Random("%d:%d" % (run_seed, index))
    kind = rng.choice(sorted(SEEDS))
    number = rng.randrange(len(SEEDS[kind]))
    toks = tokens_of(kind, SEEDS[kind][number])
    # Now and then the seed itself, so the valid grammars are walked too.
    rounds = 0 if rng.random() < 0.08 else rng.choice((1, 1, 1, 2, 2, 3))
    for _ in range(rounds):
        toks = mutate_once(rng, kind, toks)
    return kind, number, "".join(v for _, v in toks)
