"""Every Python block of README.md runs: the blocks, in order, form one
script, run as a user would run it (a fresh interpreter, the built module on
the path, the shared vocabularies beside the repository)."""
import os
import pathlib
import re
import subprocess
import sys

import _quarvel
from conftest import skip_or_fail
from support.gguf_vocab import VOCAB_DIR

REPO = pathlib.Path(__file__).resolve().parents[2]
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def readme_blocks():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return [(text.count("\n", 0, match.start()) + 2, match.group(1)) for match in BLOCK.finditer(text)]


def test_readme_has_the_quick_start_and_grammar_blocks():
    blocks = [code for _, code in readme_blocks()]
    assert len(blocks) >= 8
    for call in ("fill_mask", "commit_token", "DynamicConstraint.from_json_schema",
                 "Constraint.from_json_schema", ".save()", "Constraint.load", "from_lark", "from_ebnf",
                 "from_qvel_grammar", "compile_grammar_def_json"):
        assert any(call in code for code in blocks), call
    for _, code in readme_blocks():
        compile(code, "README.md", "exec")


def test_readme_blocks_run(tmp_path):
    if VOCAB_DIR is None:
        skip_or_fail("the shared vocabularies are not found")
    # Each block starts on its README line, so a traceback names the line
    # of the README itself.
    lines = []
    for first_line, code in readme_blocks():
        lines += [""] * (first_line - 1 - len(lines))
        lines += code.splitlines()
    script = tmp_path / "README.md.py"
    script.write_text("\n".join(lines) + "\n", encoding="utf-8")
    module_dir = str(pathlib.Path(_quarvel.__file__).parent)
    env = dict(os.environ, QUARVEL_SHARED_DIR=str(pathlib.Path(VOCAB_DIR).parent),
               PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    # A generous bound only to catch a hang; the blocks take a few seconds.
    result = subprocess.run([sys.executable, str(script)], cwd=REPO, env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
