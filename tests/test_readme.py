"""The README as a user meets it: every Python block runs as written in a fresh
interpreter and a fresh directory, and the package's own imports work there
before anything else of velmora is loaded."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

# The quick start names `train_df` and `test_df`: frames of numeric and
# categorical features with a `label` column. They are made beside the block,
# without importing velmora.
DATA = textwrap.dedent("""
    import numpy as np
    import pandas as pd

    _rng = np.random.default_rng(0)
    _X = _rng.normal(size=(9_000, 5))
    _frame = pd.DataFrame(_X, columns=[f"f{i}" for i in range(5)])
    _frame["color"] = _rng.choice(["red", "green", "blue"], size=len(_frame))
    _frame["label"] = (_X[:, 0] + 0.5 * _X[:, 1] + 0.3 * _rng.normal(size=len(_frame)) > 0).astype(int)
    train_df, test_df = _frame.iloc[:8_000], _frame.iloc[8_000:].reset_index(drop=True)
    """)


def python_blocks():
    if not README.exists():
        return []
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def run_child(code, cwd, storage=None, timeout=600):
    env = dict(os.environ)
    if storage:
        env["VELMORA_DEFAULT_DATA_MANAGER"] = storage
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.skipif(not README.exists(), reason="the README is not shipped with this install")
def test_readme_has_python_blocks():
    blocks = python_blocks()
    assert blocks and "from velmora import CoresetTreeServiceDTC" in blocks[0]


@pytest.mark.parametrize("storage", ["sqlite", "hdf5"])
@pytest.mark.parametrize("index", range(len(python_blocks())))
def test_readme_block_runs(index, storage, tmp_path):
    block = python_blocks()[index]
    # Checks after the block run in the same interpreter: what the block left
    # in its namespace and in the directory.
    after = textwrap.dedent("""
        import os as _os
        _names = dict(globals())
        if "service" in _names:
            print("SERVICE", type(_names["service"]).__name__)
        if "proba" in _names:
            print("PROBA", tuple(_names["proba"].shape))
        print("FILES", sorted(_os.listdir(".")))
        """)
    out = run_child(DATA + "\n" + block + "\n" + after, tmp_path, storage)
    assert out.returncode == 0, out.stderr[-3000:]
    if "CoresetTreeServiceDTC.load" in block:
        assert "SERVICE CoresetTreeServiceDTC" in out.stdout
        assert "PROBA (1000, 2)" in out.stdout
        assert "'saved'" in out.stdout
        saved = list((tmp_path / "saved").iterdir())
        assert [p.name.startswith("my_service") for p in saved] == [True]


def test_top_level_imports_in_fresh_interpreter(tmp_path):
    code = textwrap.dedent("""
        import sys
        from velmora import CoresetTreeServiceDTC
        assert "velmora.services.coreset_tree.lg" not in sys.modules  # lazy: only what was asked
        import velmora
        assert velmora.CoresetTreeServiceDTC is CoresetTreeServiceDTC
        assert velmora.CoresetServiceKMeans.__name__ == "CoresetServiceKMeans"
        from velmora import services
        assert services.CoresetTreeServiceDTC is CoresetTreeServiceDTC
        from velmora import CoresetTreeServicePCA, CoresetServiceLR
        names = dir(velmora)
        assert "CoresetTreeServiceLG" in names and "services" in names
        for missing in ("NoSuchThing", "__path_hook__"):
            try:
                getattr(velmora, missing)
            except AttributeError as e:
                assert missing in str(e)
            else:
                raise SystemExit(f"velmora.{missing} did not raise AttributeError")
        try:
            from velmora import NoSuchThing
        except ImportError:
            pass
        else:
            raise SystemExit("from velmora import NoSuchThing did not raise ImportError")
        print("IMPORTS OK")
        """)
    out = run_child(code, tmp_path)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "IMPORTS OK" in out.stdout


ROOT = README.parent


def requirement_lines(path):
    lines = [line.split("#")[0].strip() for line in path.read_text().splitlines()]
    return [line for line in lines if line]


def normal(requirement):
    return requirement.replace("'", '"').replace(" ", "")


@pytest.mark.skipif(not (ROOT / "pyproject.toml").exists(), reason="not a checkout")
@pytest.mark.parametrize("extra, path", [("test", "requirements-test.txt"),
                                         ("test-tensorflow", "requirements-test-tensorflow.txt")])
def test_requirement_files_equal_their_extras(extra, path):
    # The README installs the files (no second build of the package); the
    # extras of the same name must not drift from them.
    import tomllib
    with open(ROOT / "pyproject.toml", "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    assert sorted(map(normal, requirement_lines(ROOT / path))) == sorted(map(normal, extras[extra]))


@pytest.mark.skipif(not (ROOT / ".ci" / "run").exists(), reason="not a checkout")
def test_ci_runs_the_readme_commands():
    commands = re.findall(r"^```sh\n(.*?)^```", README.read_text(), flags=re.S | re.M)
    install, test = commands[0].strip(), commands[1].strip()
    assert install == "pip install . && python examples/quickstart.py"
    assert test == "pip install -r requirements-test.txt && pytest"
    ci = [line.strip() for line in (ROOT / ".ci" / "run").read_text().splitlines()]
    assert install in ci and test in ci
