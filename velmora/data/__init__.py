"""Data layer: records, data managers and data helpers.

The manager classes (and `DefaultDataManager`) are resolved on first access,
so importing the package loads no storage back end.
"""

from velmora.data import common, utils, helpers
from velmora.data.common import (
    Dataset,
    DataParams,
    FeatureField,
    TargetField,
    IndexField,
    PropertyField,
    DefaultIndexField,
    SeqIndexField,
    UUIDIndexField,
    Column,
)
from velmora.data._package import get_working_directory, resolve_manager_cls, __getattr__
