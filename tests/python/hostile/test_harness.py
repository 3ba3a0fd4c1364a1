"""The child-process harness itself: a crash, a hang and a ValueError are each
reported as one outcome instead of taking the test run down."""
from support.child_case import run_case


def test_outcomes_of_the_harness():
    assert run_case("result = 1 + 1").kind == "ok"
    assert run_case("result = 1 + 1").value == 2
    assert run_case("raise ValueError('bad')").value == "bad"
    assert run_case("import os; os.abort()").kind == "crash"
    assert run_case("import time; time.sleep(30)", timeout=2).kind == "timeout"
    deep = run_case("import threading; result = threading.stack_size()", stack_kb=256)
    assert deep.value == 256 * 1024
