"""Runs one case of hostile input in a child interpreter, so that a crash or a
hang fails that case only. The case is Python source that ends by assigning the
value to report to `result`; the child prints it as JSON on its last line.

With `stack_kb`, the case body runs on a thread with that stack size, which is
how the library is used from serving stacks with small worker stacks."""
import json
import os
import subprocess
import sys
import textwrap

_TEMPLATE = """
import json, sys, threading
import numpy as np
import _quarvel
_box = {{}}
def _body():
    try:
        exec(compile({code!r}, "<case>", "exec"), _box)
        _box["__outcome__"] = ("ok", _box.get("result"))
    except ValueError as error:
        _box["__outcome__"] = ("ValueError", str(error))
    except BaseException as error:
        _box["__outcome__"] = (type(error).__name__, str(error))
if {stack_kb}:
    threading.stack_size({stack_kb} * 1024)
    worker = threading.Thread(target=_body)
    worker.start()
    worker.join()
else:
    _body()
print(json.dumps(_box["__outcome__"]))
"""


class ChildOutcome:
    def __init__(self, kind, value, returncode, stderr, timed_out):
        self.kind = kind          # "ok", "ValueError", another exception name, "crash" or "timeout"
        self.value = value        # `result` of the case, or the exception text
        self.returncode = returncode
        self.stderr = stderr
        self.timed_out = timed_out

    def __repr__(self):
        return f"ChildOutcome({self.kind!r}, {self.value!r}, rc={self.returncode}, stderr={self.stderr[-400:]!r})"


def run_case(code, timeout=60.0, stack_kb=0, env=None):
    source = _TEMPLATE.format(code=textwrap.dedent(code), stack_kb=int(stack_kb))
    child_env = dict(os.environ)
    child_env.update(env or {})
    try:
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                              timeout=timeout, env=child_env)
    except subprocess.TimeoutExpired as expired:
        return ChildOutcome("timeout", None, None, (expired.stderr or b"").decode(errors="replace")
                            if isinstance(expired.stderr, bytes) else (expired.stderr or ""), True)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return ChildOutcome("crash", None, done.returncode, done.stderr, False)
    kind, value = json.loads(lines[-1])
    return ChildOutcome(kind, value, done.returncode, done.stderr, False)
