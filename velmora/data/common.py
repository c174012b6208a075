"""Records of the data layer: datasets, data parameters, fields, column sets
and storage schemas.

The records are plain declarations; their conversions (dictionary forms,
construction from user descriptions, generated index values) are native and
live in ``velmora.data._common_impl``.
"""

import collections
import dataclasses
import functools
from typing import Any

from velmora.data import _common_impl as _impl

__all__ = [
    "Dataset", "concat_arrays", "Field", "FeatureField", "TargetField", "IndexField",
    "PropertyField", "DefaultIndexField", "SeqIndexField", "UUIDIndexField", "Column",
    "DatasetSchema", "DataSchema", "DataParams", "DataParamsInternal", "DMSchema",
    "DMSchemaHDF5", "DMSchemaSql", "DMSchemaSqlite",
]

# One batch of aligned rows; absent fields are None.
Dataset = collections.namedtuple(
    "Dataset", ["ind", "X", "y", "props", "orig", "orig_target"], defaults=(None,) * 6
)

concat_arrays = _impl.concat_arrays


# ---------------------------------------------------------------------------
# Fields


@dataclasses.dataclass
class Field:
    name: Any = None
    dtype: Any = None
    transform: Any = None

    __post_init__ = _impl.field_post_init
    set_dtype = _impl.field_set_dtype
    to_dict = _impl.field_to_dict
    from_any = _impl.field_from_any


@dataclasses.dataclass
class FeatureField(Field):
    categorical: bool = False
    fill_value: Any = None


@dataclasses.dataclass
class TargetField(Field):
    pass


@dataclasses.dataclass
class IndexField(Field):
    pass


@dataclasses.dataclass
class PropertyField(Field):
    pass


@dataclasses.dataclass
class DefaultIndexField(IndexField):
    """Generated sequential integer index values."""

    name: Any = "index_column"
    next_value: int = 0

    _index_kind = "default"
    __post_init__ = _impl.index_kind_post_init


@dataclasses.dataclass
class SeqIndexField(IndexField):
    """Generated sequential integer index values 0, 1, 2, ... over all batches."""

    name: Any = "index_column"
    next_value: int = 0

    _index_kind = "seq"
    __post_init__ = _impl.index_kind_post_init


@dataclasses.dataclass
class UUIDIndexField(IndexField):
    """Generated index values: random UUID texts (32 lower-case hex digits)."""

    name: Any = "index_column"
    next_value: int = 0

    _index_kind = "uuid"
    __post_init__ = _impl.index_kind_post_init


@dataclasses.dataclass
class Column(Field):
    pass


# ---------------------------------------------------------------------------
# Column sets


@dataclasses.dataclass
class DatasetSchema:
    """Processed columns as stored."""

    table_name: Any = "dataset"
    index_col: Any = dataclasses.field(
        default_factory=functools.partial(Column, "index_column")
    )
    features_cols: Any = dataclasses.field(default_factory=list)
    target_col: Any = None
    properties_cols: Any = None
    columns: Any = dataclasses.field(default_factory=list)

    __post_init__ = _impl.dataset_schema_post_init
    to_dict = _impl.dataset_schema_to_dict


@dataclasses.dataclass
class DataSchema:
    """Raw columns as the user gave them."""

    table_name: Any = "orig"
    columns: Any = None
    index_col: Any = "index_column"

    __post_init__ = _impl.data_schema_post_init
    to_dict = _impl.data_schema_to_dict


# ---------------------------------------------------------------------------
# Data parameters


@dataclasses.dataclass
class DataParams:
    # columns
    features: Any = None
    target: Any = None
    index: Any = None
    properties: Any = None
    seq_column: Any = None
    # task
    n_classes: Any = None
    n_instances: Any = None
    is_classification: bool = False
    # raw data
    save_orig: bool = False
    # detection
    categorical_features: Any = None
    categorical_threshold: Any = None
    detect_categorical: bool = True
    detect_missing: bool = True
    datetime_to_properties: bool = True
    columns_to_features: Any = None
    # encoding
    cat_encoding_method: Any = None
    ohe_max_categories: Any = 50
    ohe_min_frequency: Any = 0
    te_cv: Any = None
    te_random_state: Any = None
    favor_ohe_num_cats_thresh: Any = 50
    favor_ohe_vol_pct_thresh: Any = 0.8
    # rows and columns
    drop_rows_below: Any = 0.0
    drop_cols_above: Any = 1.0
    # transforms
    data_transform_before: Any = None
    data_transform_after: Any = None
    feature_transform_default: Any = None
    transform_context: Any = None

    __post_init__ = _impl.data_params_post_init
    to_dict = _impl.data_params_to_dict
    get = _impl.data_params_get
    __getitem__ = _impl.data_params_getitem
    __setitem__ = _impl.data_params_setitem
    __contains__ = _impl.data_params_contains


@dataclasses.dataclass
class DataParamsInternal:
    """What intake and encoding learn from the data."""

    categorical_features_: Any = None
    used_categories_: Any = None
    bool_features_: Any = None
    aggregated_missing_replacements: Any = None
    calculated_props_: Any = None
    y_mixed_types: bool = False
    seq_column_: Any = None
    seq_column_location_: Any = None
    seq_granularity_: Any = None
    seq_granularity_serialized_: Any = None
    seq_datetime_format: Any = None
    seq_chunk_by: Any = None

    __post_init__ = _impl.internal_post_init
    to_dict = _impl.internal_to_dict


# ---------------------------------------------------------------------------
# Storage schemas


@dataclasses.dataclass
class DMSchema:
    working_directory: Any = None
    data_params: Any = None
    data_params_internal: Any = None
    dataset_schema: Any = None
    data_schema: Any = None
    save_orig: bool = False
    save_dataset: bool = True
    node_metadata_func: Any = None

    __post_init__ = _impl.schema_post_init
    to_dict = _impl.schema_to_dict


@dataclasses.dataclass
class DMSchemaHDF5(DMSchema):
    db_file: Any = None

    _db_suffix = ".h5"


@dataclasses.dataclass
class DMSchemaSql(DMSchema):
    _sql_tables = True


@dataclasses.dataclass
class DMSchemaSqlite(DMSchemaSql):
    db_file: Any = None
    in_memory: bool = False

    _db_suffix = ".db"
