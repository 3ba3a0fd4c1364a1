"""JSON Schema import, plain schemas: the grammar each schema form lowers to
(through the qvel dump) and the texts the compiled constraint accepts, with a
vocabulary of one token per byte and with cl100k_base."""
import json
import pathlib
import re
import sys

import numpy as np
import pytest

import _quarvel
from conftest import skip_or_fail
from support.child_case import run_case

D = _quarvel.DynamicConstraint
I = _quarvel._internal
REPO = pathlib.Path(__file__).resolve().parents[2]

END = 256
BYTE_VOCAB = _quarvel.Vocab.from_id_to_bytes({b: bytes([b]) for b in range(256)})


def after_base(dump):
    """The rules the schema added: everything after the base rule json_value."""
    lines = dump.splitlines()
    index = next(i for i, line in enumerate(lines) if line.startswith("nt json_value "))
    return lines[index + 1:]


def added_terminals(schema):
    """Each terminal the schema added, without its counter, with its lexer
    family ("pattern" for the terminals added under the pattern mode)."""
    dump = I.dump_json_schema_grammar_qvel(json.dumps(schema))
    groups = {}
    for members in re.findall(r"^lexer group (\S+) ::= (.*);$", dump, re.M):
        for member in members[1].split(", "):
            groups[member] = "pattern" if members[0].startswith("json_pattern_") else "other"
    names = re.findall(r"^t (\S+) ::= ", "\n".join(after_base(dump)), re.M)
    return [(re.sub(r"_\d+$", "", name), groups.get(name)) for name in names]


GOLDEN = [
    (True, ["nt schema_root_0 ::= json_value;", "nt start ::= schema_root_0;"]),
    (False, ["nt schema_root_0 ::= ;", "nt start ::= schema_root_0;"]),
    ({}, ["nt schema_root_0 ::= json_value;", "nt start ::= schema_root_0;"]),
    ({"type": "string"}, ["nt schema_root_0 ::= JSON_STRING;", "nt start ::= schema_root_0;"]),
    ({"type": "number"}, ["nt schema_root_0 ::= JSON_NUMBER;", "nt start ::= schema_root_0;"]),
    ({"type": "integer"}, ["nt schema_root_0 ::= JSON_INTEGER;", "nt start ::= schema_root_0;"]),
    ({"type": "boolean"}, ["nt schema_root_0 ::= JSON_BOOL;", "nt start ::= schema_root_0;"]),
    ({"type": "null"}, ["nt schema_root_0 ::= JSON_NULL;", "nt start ::= schema_root_0;"]),
    ({"type": "array"}, ["nt schema_root_0 ::= json_array;", "nt start ::= schema_root_0;"]),
    ({"type": "object"}, ["nt schema_root_0 ::= json_object;", "nt start ::= schema_root_0;"]),
    ({"type": ["integer", "number"]}, ["nt schema_root_0 ::= JSON_NUMBER;", "nt start ::= schema_root_0;"]),
    ({"type": ["null", "string"]}, ["nt schema_root_0 ::= JSON_NULL | JSON_STRING;", "nt start ::= schema_root_0;"]),
    ({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"},
     ["nt schema_ref_2 ::= schema_ref_1;", "nt schema_ref_1 ::= schema_ref_2;", "nt schema_root_0 ::= schema_ref_1;",
      "nt start ::= schema_root_0;"]),
    ({"$ref": "#"}, ["nt schema_root_0 ::= schema_root_0;", "nt start ::= schema_root_0;"]),
]


@pytest.mark.parametrize("schema,rules", GOLDEN, ids=[json.dumps(s) for s, _ in GOLDEN])
def test_golden_dumps(schema, rules):
    dump = I.dump_json_schema_grammar_qvel(json.dumps(schema))
    assert after_base(dump) == rules
    assert I.dump_json_schema_grammar_qvel(json.dumps(schema)) == dump


def test_base_grammar_dump_groups():
    dump = I.dump_json_schema_grammar_qvel("{}")
    assert dump.startswith("start start;\n")
    assert "internal t JSON_STRING_CHAR ::= " in dump
    for name in ["JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_BOOL", "JSON_NULL"]:
        assert f"t {name} ::= " in dump


def test_same_dump_on_one_and_many_threads():
    schemas = [{"$defs": {"a": {"type": ["null", "array"]}}, "$ref": "#/$defs/a"}, {"type": "object"}]
    code = f"import _quarvel\nresult = [_quarvel._internal.dump_json_schema_grammar_qvel(s) for s in {[json.dumps(s) for s in schemas]!r}]"
    one = run_case(code, env={"QUARVEL_COMPILE_THREADS": "1"})
    many = run_case(code, env={"QUARVEL_COMPILE_THREADS": "8"})
    assert one.kind == "ok" and many.kind == "ok", (one, many)
    assert one.value == many.value


def test_same_saved_bytes_on_one_and_many_threads():
    # Objects whose keys are named properties, key patterns and any other key:
    # every object's key terminal excludes the others' names and patterns, so
    # the lexer build shares nested exclusions between its partitions and its
    # jobs differ widely in cost. The saved bytes (lexer included) must not
    # depend on how those jobs were spread.
    objects = {}
    for name in ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]:
        objects[name] = {"type": "object",
                         "properties": {name: {"type": "string"}, name + "_id": {"type": "integer"}},
                         "patternProperties": {"^" + name + "_[a-z]{2,3}(-[A-Z]{2})?$": {"type": "string"}}}
    schema = {"type": "object", "properties": objects}
    code = f"""
import hashlib, json
import _quarvel
vocab = _quarvel.Vocab.from_id_to_bytes({{b: bytes([b]) for b in range(256)}})
saved = _quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, vocab, [{END}]).save()
result = hashlib.sha256(saved).hexdigest()
"""
    one = run_case(code, env={"QUARVEL_COMPILE_THREADS": "1"})
    many = run_case(code, env={"QUARVEL_COMPILE_THREADS": "8"})
    assert one.kind == "ok" and many.kind == "ok", (one, many)
    assert one.value == many.value


def accepts(constraint, text):
    state = constraint.start()
    try:
        for b in text.encode():
            state.commit_token(b)
        state.commit_token(END)
    except ValueError:
        return False
    return True


EMPTY_LANGUAGE = ("Compilation error: the language is empty: no finite text derives from the start rule "
                  "(a schema or grammar that admits nothing)")


def assert_admits_nothing(schema, road=D):
    """A schema that admits no document is refused at compile time."""
    with pytest.raises(ValueError) as info:
        road.from_json_schema(schema if isinstance(schema, str) else json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == EMPTY_LANGUAGE


ACCEPT_REJECT = [
    (True, ['[1, 2]', '{"a": [true, null]}', '"x"', '-0', '1.5e+10', '0.25', '"\\/"', '"\\u00e9"', '"\\uABCD"', '{}', '[]'],
     ['[1,2]', '{"a":1}', '[ 1]', '{ }', '01', '1.', '.5', '[1,  2]', '"\\x"', '{"a" : 1}']),
    ({"type": "integer"}, ['0', '-12'], ['1.0', '"1"', '01']),
    ({"type": ["integer", "number"]}, ['1.5', '3'], ['"3"']),
    ({"type": ["null", "boolean"]}, ['null', 'true', 'false'], ['0', '"null"']),
    ({"type": "array"}, ['[]', '[[], {}]'], ['{}', '[,]']),
]


@pytest.mark.parametrize("schema,good,bad", ACCEPT_REJECT, ids=[json.dumps(s) for s, _, _ in ACCEPT_REJECT])
def test_byte_vocabulary_accepts_the_one_layout(schema, good, bad):
    constraint = D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    for text in good:
        assert accepts(constraint, text), text
    for text in bad:
        assert not accepts(constraint, text), text


def cl100k():
    """The cl100k_base tokens, its end token, its vocabulary and the id of each token's bytes."""
    sys.path.insert(0, str(REPO / "demo"))
    try:
        import harness
        token_bytes = harness.load_token_bytes("cl100k_base")
        end = harness.load_special_tokens("cl100k_base")[harness.END_OF_TEXT]
    except Exception:
        skip_or_fail("shared vocabularies not found")
    return token_bytes, end, _quarvel.Vocab.from_id_to_bytes(token_bytes), {t: i for i, t in token_bytes.items()}


def commits(constraint, prefix, token):
    # A rejected commit leaves its state failed, so every probe replays the
    # prefix on a state of its own.
    state = constraint.start()
    state.commit_tokens(prefix)
    try:
        state.commit_token(token)
    except ValueError:
        return False
    return True


def assert_mask_oracle(constraint, encode, end, texts, probes):
    """Along each text (greedy tokens of at most 8 bytes, then the end token),
    a probed mask bit is set exactly when committing that token succeeds."""
    for text in texts:
        tokens = []
        pos = 0
        while pos < len(text):
            length = next(n for n in range(min(8, len(text) - pos), 0, -1) if text[pos:pos + n] in encode)
            tokens.append(encode[text[pos:pos + length]])
            pos += length
        state = constraint.start()
        for step, token in enumerate(tokens + [end]):
            mask = np.zeros(constraint.mask_len(), dtype=np.int32)
            state.fill_mask(mask)
            for probe in set(probes) | {token, end}:
                allowed = bool((mask[probe // 32] >> (probe % 32)) & 1)
                assert commits(constraint, tokens[:step], probe) == allowed, (text, step, probe)
            state.commit_token(token)
        assert state.is_complete()


def test_cl100k_masks_allow_the_tokens_that_commit():
    token_bytes, end, vocab, encode = cl100k()
    constraint = D.from_json_schema('{"type": "array"}', vocab, [end])
    # Greedy longest tokens of a text in the one layout, then the end token.
    text = b'[1.5e+10, -0, {"k": "\\/\\u00e9"}]'
    state = constraint.start()
    pos = 0
    while pos < len(text):
        assert text[pos:pos + 1] in encode
        for length in range(min(16, len(text) - pos), 0, -1):
            if text[pos:pos + length] in encode:
                state.commit_token(encode[text[pos:pos + length]])
                pos += length
                break
    state.commit_token(end)
    for bad in [b'[1,2]', b'[01]']:
        state = constraint.start()
        with pytest.raises(ValueError):
            for piece in [bad[:i + 1][-1:] for i in range(len(bad))]:
                state.commit_token(encode[piece])


def test_cl100k_saves_the_same_bytes_before_and_after_masks():
    """A save writes the same bytes before any mask, after masks, and after a
    load: token-program sources a compile leaves for their first mask are
    built by the save as the whole build makes them."""
    token_bytes, end, vocab, encode = cl100k()
    schema = json.dumps({"type": "object", "required": ["name"],
                         "properties": {"name": {"type": "string", "maxLength": 6}, "n": {"type": "integer"}}})
    before = D.from_json_schema(schema, vocab, [end]).save()
    constraint = D.from_json_schema(schema, vocab, [end])
    text = b'{"name": "abc", "n": 12}'
    state = constraint.start()
    pos = 0
    while pos < len(text):
        state.mask()
        length = next(n for n in range(min(8, len(text) - pos), 0, -1) if text[pos:pos + n] in encode)
        state.commit_token(encode[text[pos:pos + length]])
        pos += length
    assert constraint.save() == before
    assert D.load(before, vocab).save() == before


def child_accepts(schema, texts, env, setup=""):
    """Which texts a byte-vocabulary constraint of the schema accepts, compiled
    in a child process under the given environment (settings read once per
    process need one), after the `setup` statements."""
    code = f"""
{setup}
import _quarvel
V = _quarvel.Vocab.from_id_to_bytes({{b: bytes([b]) for b in range(256)}})
c = _quarvel.DynamicConstraint.from_json_schema({json.dumps(schema)!r}, V, [256])
def ok(text):
    s = c.start()
    try:
        for b in text.encode():
            s.commit_token(b)
        s.commit_token(256)
    except ValueError:
        return False
    return True
result = [ok(t) for t in {list(texts)!r}]
"""
    outcome = run_case(code, env=env)
    assert outcome.kind == "ok", outcome
    return outcome.value


def test_compatibility_character_in_a_child_process():
    texts = ['"\\/"', '"\\u0041"', '"\\u001f"', '"\\u007F"', '"a"']
    compat = child_accepts({"type": "string"}, texts, {"QUARVEL_PELLUCIDOR_COMPAT": "1"})
    plain = child_accepts({"type": "string"}, texts, {"QUARVEL_PELLUCIDOR_COMPAT": "0"})
    assert compat == [False, False, True, True, True]
    assert plain == [True, True, True, True, True]


ERRORS = [
    ({"not": {}}, "Grammar parse error: #: not is only supported for mutually exclusive object-property anyOf branches"),
    ({"minLength": 2, "minimum": 1},
     "Grammar parse error: #: untyped schemas with constraints for multiple primitive families are unsupported"),
    ({"$ref": "#/$defs/missing"}, "Grammar parse error: unsupported or unresolved local $ref #/$defs/missing"),
    ({"$ref": "other.json#/a"}, "Grammar parse error: only local JSON pointer $ref values are supported, got other.json#/a"),
]


@pytest.mark.parametrize("schema,message", ERRORS, ids=[m for _, m in ERRORS])
def test_refusals(schema, message):
    with pytest.raises(ValueError) as info:
        D.from_json_schema(json.dumps(schema), BYTE_VOCAB, [END])
    assert str(info.value) == message


def test_all_of_an_empty_schema_admits_every_value():
    constraint = D.from_json_schema(json.dumps({"allOf": [{}]}), BYTE_VOCAB, [END])
    assert all(accepts(constraint, text) for text in ["1", '"x"', "{}", "[null]", "true"])


def test_static_constraint_compiles_saves_and_loads():
    constraint = _quarvel.Constraint.from_json_schema('{"type": "string"}', BYTE_VOCAB, [END])
    saved = constraint.save()
    assert _quarvel.Constraint.load(saved, BYTE_VOCAB).save() == saved


def test_profile_lines_only_on_success(monkeypatch, capfd):
    monkeypatch.setenv("QUARVEL_PROFILE_COMPILE", "")
    I.dump_json_schema_grammar_qvel("{}")
    err = capfd.readouterr().err
    assert err.index("[quarvel/profile][json_schema_lower_document] setup_ms=") < err.index(
        "[quarvel/profile][json_schema_import] preflight_ms=")
    assert "[quarvel/profile][json_schema_lower_finish] root_lower_ms=" in err
    with pytest.raises(ValueError):
        I.dump_json_schema_grammar_qvel('{"not": {}}')
    err = capfd.readouterr().err
    assert "json_schema_import" not in err and "json_schema_lower" not in err
