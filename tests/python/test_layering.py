"""The include-layer check passes on the tree and catches a planted back-include."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers"


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_tree_has_no_back_include():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "including, line, offends",
    [
        ("platform/a.hpp", '#include "runtime/b.hpp"', True),
        ("grammar/a.cpp", '#include "compiler/b.hpp"', True),
        ("automata/x/a.hpp", '#include "../../runtime/b.hpp"', True),
        ("import/a.hpp", '#include "compiler/b.hpp"', False),
        ("runtime/a.cpp", '#include "platform/b.hpp"', False),
        ("ds/a.cpp", '#include <vector>', False),
    ],
)
def test_planted_include(tmp_path, including, line, offends):
    src = tmp_path / "src"
    for header in ("runtime/b.hpp", "compiler/b.hpp", "platform/b.hpp"):
        (src / header).parent.mkdir(parents=True, exist_ok=True)
        (src / header).write_text("#pragma once\n")
    path = src / including
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(line + "\n")
    result = run_check(tmp_path)
    assert (result.returncode == 1) == offends, result.stdout + result.stderr
    if offends:
        assert including in result.stdout
