"""`python -m pytest` from a checkout root tests the installed package.

`python -m` puts the current directory first on sys.path, so a checkout's
source package (which holds no built modules) would shadow the installed one;
the root conftest.py takes the checkout off the path in that case.
"""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _tree(tmp_path, with_conftest):
    checkout, site = tmp_path / "checkout", tmp_path / "site"
    for pkg in (checkout / "velmora", site / "velmora"):
        pkg.mkdir(parents=True)
        (pkg / "__init__.py").write_text("")
    (site / "velmora" / "installed.py").write_text("")
    (checkout / "pyproject.toml").write_text(
        '[tool.pytest.ini_options]\ntestpaths = ["tests"]\naddopts = "--import-mode=importlib"\n')
    if with_conftest:
        shutil.copy(ROOT / "conftest.py", checkout / "conftest.py")
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_probe.py").write_text(
        "import velmora.installed\n\ndef test_probe():\n    pass\n")
    return checkout, site


@pytest.mark.parametrize("with_conftest, rc", [(True, 0), (False, 2)])
def test_python_m_pytest_from_the_checkout_root(tmp_path, with_conftest, rc):
    checkout, site = _tree(tmp_path, with_conftest)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"],
                         cwd=checkout, env={"PYTHONPATH": str(site), "PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == rc, run.stdout + run.stderr
