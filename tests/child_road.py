"""Runs a user road in a child interpreter in a fresh directory, on one
storage: the child script fills a dict `out`, which comes back as JSON."""
import json
import os
import subprocess
import sys
import textwrap

# A helper for the child scripts: the type and text of the error a call
# raises, or None.
ERROR_OF = """
def error_of(call):
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None
"""


def run_child(tmp_path, storage, prelude, body, timeout=900):
    """Runs `prelude` and `body` in a child interpreter in `tmp_path` with
    `storage` as the default data manager; returns the child's `out`."""
    script = "import json, warnings\nwarnings.simplefilter('ignore')\nout = {}\n" + prelude + \
        textwrap.dedent(body) + "\nprint('RESULT ' + json.dumps(out, default=str))\n"
    env = dict(os.environ, VELMORA_DEFAULT_DATA_MANAGER=storage, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                          env=env, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-4000:]
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])
