"""The README's quick start runs as written (examples/quickstart.py)."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"


@pytest.mark.skipif(not SCRIPT.exists(), reason="examples are not shipped with this install")
def test_quickstart_runs(tmp_path):
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                         cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr
    assert "loaded service predicts the same: True" in out.stdout
    assert "held-out AUC" in out.stdout
    # the service works in its own directory and leaves nothing behind
    assert list(tmp_path.iterdir()) == []


def test_package_exports_services():
    # The public name is looked up first; the internal module only to compare.
    import velmora
    exported = velmora.CoresetTreeServiceDTC
    from velmora.services.coreset_tree.dtc import CoresetTreeServiceDTC

    assert exported is CoresetTreeServiceDTC
    assert "CoresetTreeServiceLG" in dir(velmora)
    from velmora.services import CoresetServiceKMeans  # noqa: F401
    with pytest.raises(AttributeError):
        velmora.NoSuchThing
