"""velmora: coresets for large tabular datasets.

Importing the package loads nothing heavy and starts no thread, pool, file or
configuration object; modules are imported on use. The public service
classes can be imported from here:

    from velmora import CoresetTreeServiceDTC
"""

__version__ = "0.1.0"


def __getattr__(name):
    from velmora import services

    if name in services.__all__:
        value = getattr(services, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'velmora' has no attribute '{name}'")


def __dir__():
    from velmora import services

    return sorted(list(globals()) + services.__all__)
