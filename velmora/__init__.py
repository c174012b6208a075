"""velmora: coresets for large tabular datasets.

Importing the package loads nothing heavy and starts no thread, pool, file or
configuration object; modules are imported on use.
"""

__version__ = "0.1.0"
