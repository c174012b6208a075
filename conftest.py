"""Lets `python -m pytest` from the checkout root test the installed package.

`python -m` puts the current directory first on sys.path, where the source
package (which holds no built modules unless scripts/devbuild.sh put them
there) would shadow the installed one. Without built modules in the checkout,
the checkout root is taken off sys.path before any test imports velmora.
"""
import pathlib
import sys

_ROOT = pathlib.Path(__file__).resolve().parent


def _has_built_modules(package):
    return any(p.suffix in (".so", ".pyd") for p in package.rglob("*.*"))


if "velmora" not in sys.modules and not _has_built_modules(_ROOT / "velmora"):
    sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != _ROOT]
