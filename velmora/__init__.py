"""velmora: coresets for large tabular datasets.

Importing the package loads nothing heavy and starts no thread, pool, file or
configuration object; modules are imported on use. The public service
classes can be imported from here:

    from velmora import CoresetTreeServiceDTC
"""
import importlib

__version__ = "0.1.0"

# The subpackages reachable as attributes (`from velmora import services`).
_SUBPACKAGES = ("common", "configuration", "core", "data", "services", "utils")


def _services():
    return importlib.import_module("velmora.services")


def __getattr__(name):
    # importlib.import_module never goes through this function again, so a
    # lookup cannot recurse; a name that is neither a subpackage nor a
    # service raises AttributeError.
    if name in _SUBPACKAGES:
        return importlib.import_module(f"velmora.{name}")
    services = _services()
    if name in services.__all__:
        value = getattr(services, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'velmora' has no attribute '{name}'")


def __dir__():
    return sorted(set(globals()) | set(_SUBPACKAGES) | set(_services().__all__))
