"""The public services: coreset trees and single coresets per model family.

Import the classes from here (or from their own modules); each is loaded on
first use, so importing this package loads nothing heavy.
"""

_SERVICES = {
    "CoresetTreeServiceDTC": "velmora.services.coreset_tree.dtc",
    "CoresetTreeServiceDTR": "velmora.services.coreset_tree.dtr",
    "CoresetTreeServiceLG": "velmora.services.coreset_tree.lg",
    "CoresetTreeServiceLR": "velmora.services.coreset_tree.lr",
    "CoresetTreeServicePCA": "velmora.services.coreset_tree.pca",
    "CoresetTreeServiceSVD": "velmora.services.coreset_tree.svd",
    "CoresetServiceSVD": "velmora.services.coreset.algs",
    "CoresetServiceLG": "velmora.services.coreset.algs",
    "CoresetServiceDTC": "velmora.services.coreset.algs",
    "CoresetServicePCA": "velmora.services.coreset.algs",
    "CoresetServiceKMeans": "velmora.services.coreset.algs",
    "CoresetServiceLR": "velmora.services.coreset.algs",
}

__all__ = sorted(_SERVICES)


def __getattr__(name):
    if name in _SERVICES:
        import importlib

        value = getattr(importlib.import_module(_SERVICES[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'velmora.services' has no attribute '{name}'")


def __dir__():
    # A service read once is also a module global: each name is listed once.
    return sorted(set(globals()) | set(__all__))
