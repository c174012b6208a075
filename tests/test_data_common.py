import copy
import json
import math
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import velmora.data
from velmora.data.common import (
    Column,
    DataParams,
    DataParamsInternal,
    DataSchema,
    Dataset,
    DatasetSchema,
    DefaultIndexField,
    DMSchema,
    DMSchemaHDF5,
    DMSchemaSql,
    DMSchemaSqlite,
    FeatureField,
    IndexField,
    PropertyField,
    SeqIndexField,
    TargetField,
    UUIDIndexField,
    concat_arrays,
)


def test_dataset_record():
    ds = Dataset(1, 2, 3, 4)
    assert (ds.orig, ds.orig_target) == (None, None) and Dataset() == (None,) * 6
    assert ds._replace(y=9) == (1, 2, 9, 4, None, None) and ds.y == 3
    assert Dataset(X=5).X == 5 and Dataset(*[1, 2, 3, 4, 5, 6]).orig_target == 6


# ---------------------------------------------------------------------------
# Fields


@pytest.mark.parametrize(
    "cls, value, expected",
    [
        (FeatureField, "a", FeatureField(name="a")),
        (FeatureField, {"name": "a", "dtype": "int64", "categorical": True},
         FeatureField("a", dtype=np.dtype("int64"), categorical=True)),
        (TargetField, {"name": "y", "dtype": "category"}, TargetField("y", dtype=pd.CategoricalDtype())),
        (IndexField, {"name": "i", "index_kind": "seq", "next_value": 5},
         SeqIndexField("i", next_value=5)),
        (IndexField, "id", IndexField("id")),
    ],
)
def test_from_any(cls, value, expected):
    field = cls.from_any(value)
    assert type(field) is type(expected) and field == expected


def test_from_any_instance_and_refusals():
    f = PropertyField(name="p", transform=None, dtype=np.dtype("float64"))
    assert PropertyField.from_any(f) is f
    for cls, value, got in [(FeatureField, TargetField("y"), "TargetField"),
                            (FeatureField, 3, "int"), (IndexField, None, "NoneType")]:
        with pytest.raises(TypeError, match=f"^Cannot build {cls.__name__} from {got}$"):
            cls.from_any(value)
    with pytest.raises(ValueError, match="Unknown index kind"):
        IndexField.from_any({"name": "i", "index_kind": "evil"})


def test_field_forms_and_set_dtype():
    f = FeatureField("f0", dtype=np.dtype("float64"))
    assert (f.name, f.dtype, f.transform, f.categorical, f.fill_value) == (
        "f0", np.dtype("float64"), None, False, None)
    f.set_dtype(np.dtype("int32"))
    assert f.dtype == np.dtype("int32")
    assert Column("c", "int64").dtype == np.dtype("int64")
    assert Column("c", "not-a-dtype").dtype == "not-a-dtype"


@pytest.mark.parametrize("kind", [DefaultIndexField, SeqIndexField])
def test_sequential_index_continues_over_batches_and_saves(kind):
    field = kind()
    assert field.name == "index_column" and kind("idx").name == "idx" and field.transform
    first = field.transform.run_transform(np.zeros((3, 2)), {})
    second = field.transform.run_transform(pd.DataFrame({"a": [1, 2]}))
    assert first.dtype == np.int64 and first.tolist() == [0, 1, 2] and second.tolist() == [3, 4]
    saved = json.loads(json.dumps(field.to_dict()))
    back = IndexField.from_any(saved)
    assert type(back) is kind and back == field
    assert back.transform.run_transform([0]).tolist() == [5]
    assert copy.deepcopy(field).transform.run_transform([0]).tolist() == [5]
    assert pickle.loads(pickle.dumps(field)).transform.run_transform([0]).tolist() == [5]
    assert field.transform.run_transform([0]).tolist() == [5]


def test_uuid_index_values():
    values = UUIDIndexField().transform.run_transform(np.zeros((500, 1)))
    assert values.dtype == object and len(set(values)) == 500
    assert all(re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}", v) for v in values)


# ---------------------------------------------------------------------------
# DataParams


def test_data_params_conversions_and_mapping_access():
    p = DataParams(features=["a", {"name": "b", "fill_value": 0}], target="y",
                   index={"name": "i"}, properties=["p"], seq_column={"name": "a"})
    assert [type(f) for f in p.features] == [FeatureField, FeatureField]
    assert p.features[1].fill_value == 0
    assert (type(p.target), type(p.index), type(p.properties[0])) == (
        TargetField, IndexField, PropertyField)
    assert p.get("n_classes") is None and p.get("nope", 7) == 7
    p["cat_encoding_method"] = "OHE"
    assert p["cat_encoding_method"] == "OHE" and "cat_encoding_method" in p and "nope" not in p
    with pytest.raises(KeyError):
        p["nope"] = 1
    with pytest.raises(KeyError):
        p["nope"]
    assert bool(DataParams()) and "ohe_max_categories=50" in str(DataParams())
    with pytest.raises(TypeError, match="Argument 'features' has incorrect type"):
        DataParams(features="a")
    with pytest.raises(TypeError, match="Argument 'seq_column' has incorrect type"):
        DataParams(seq_column="a")


# ---------------------------------------------------------------------------
# Schemas and their dictionary form


def _full_schema(cls=DMSchemaHDF5, **kw):
    params = DataParams(
        features=[FeatureField("f0", dtype=np.dtype("float64")),
                  FeatureField("f1", dtype=pd.Int64Dtype(), categorical=True, fill_value="x"),
                  FeatureField("when", dtype=np.dtype("datetime64[ns]"))],
        target=TargetField("y", dtype=np.dtype("int64")),
        index=SeqIndexField("index_column", next_value=12),
        seq_column={"name": "when", "granularity": np.floor, "chunk_by": "M"},
        n_classes=2, columns_to_features={"include": ["^f"], "exclude": []},
        transform_context={"feature_name": "f0", "handle": object()},
    )
    internal = DataParamsInternal(
        categorical_features_=[1], used_categories_={"1": {"a": np.int64(1), "b": 2}, "y": {"0": 0}},
        bool_features_=[0], aggregated_missing_replacements=[np.float64("nan"), "x"],
        calculated_props_=[2], y_mixed_types=True, seq_column_=0,
        seq_column_location_="properties", seq_granularity_=np.floor,
        seq_datetime_format="%Y", seq_chunk_by="M")
    ds = DatasetSchema(index_col=Column("index_column", np.dtype("int64")),
                       features_cols=[Column("f0", np.dtype("float64"))],
                       target_col=Column("y", np.dtype("int64")),
                       properties_cols=[Column("p0", np.dtype("O"))])
    ds.columns = [ds.index_col, *ds.features_cols, ds.target_col]
    raw = DataSchema(columns=[Column("a", pd.StringDtype()), Column("target_y", np.dtype("int64"))])
    return cls(working_directory="/wd", data_params=params, data_params_internal=internal,
               dataset_schema=ds, data_schema=raw, save_orig=True, save_dataset=False,
               node_metadata_func=np.mean, **kw)


@pytest.mark.parametrize("where", ["data_params", "data_params_internal"])
def test_saved_parameters_naming_a_command_runner_are_refused_at_load(where):
    # Edited saved parameters: the granularity would run every stored value of
    # the sequence column as a shell command.
    saved = json.loads(json.dumps(_full_schema(DMSchemaHDF5).to_dict()))
    system = {"__velmora_function__": 1, "module": "os", "qualname": "system"}
    if where == "data_params":
        saved["data_params"]["seq_column"]["granularity"] = system
    else:
        saved["data_params_internal"]["seq_granularity_"] = system
    with pytest.raises(ValueError, match="Refusing to restore the function reference 'os.system'"):
        DMSchemaHDF5(**saved)
    back = DMSchemaHDF5(**json.loads(json.dumps(_full_schema(DMSchemaHDF5).to_dict())))
    assert back.node_metadata_func is np.mean  # numpy functions keep working


@pytest.mark.parametrize("cls", [DMSchema, DMSchemaHDF5, DMSchemaSql, DMSchemaSqlite])
def test_schema_round_trip_through_json(cls):
    schema = _full_schema(cls)
    saved = schema.to_dict()
    text = json.dumps(saved)
    assert "working_directory" not in saved
    assert saved["data_params"]["seq_column"]["granularity"]["qualname"] == "floor"
    assert saved["data_params_internal"]["seq_granularity_"] is None
    assert saved["data_params"]["transform_context"] == {"feature_name": "f0"}
    back = cls(**json.loads(text))
    assert type(back) is cls and back.working_directory is None
    p, i = back.data_params, back.data_params_internal
    assert p.features == schema.data_params.features and p.index == schema.data_params.index
    assert p.index.transform.run_transform([0]).tolist() == [12]
    assert p.seq_column["granularity"] is np.floor and p.n_classes == 2
    assert i.used_categories_ == {"1": {"a": 1, "b": 2}, "y": {"0": 0}}
    assert math.isnan(i.aggregated_missing_replacements[0])
    assert (i.calculated_props_, i.bool_features_, i.y_mixed_types) == ([2], [0], True)
    assert i.seq_granularity_ is np.floor and i.seq_datetime_format == "%Y"
    assert back.dataset_schema == schema.dataset_schema
    assert back.data_schema == schema.data_schema
    assert back.dataset_schema.table_name == schema.dataset_schema.table_name
    assert (back.save_orig, back.save_dataset) == (True, False)
    assert back.node_metadata_func is np.mean
    if hasattr(schema, "db_file"):
        assert back.db_file == schema.db_file
    assert json.dumps(cls(**json.loads(text)).to_dict()) == text


def test_unsaveable_callables_become_none_with_a_warning():
    schema = DMSchema(node_metadata_func=lambda d, i, c: None,
                      data_params=DataParams(data_transform_before=lambda d: d,
                                             seq_column={"granularity": lambda v: v}))
    schema.data_params_internal.seq_granularity_ = lambda v: v
    with pytest.warns(UserWarning) as record:
        saved = schema.to_dict()
    messages = [str(w.message) for w in record]
    for label in ["node_metadata_func", "data_transform_before", "seq_granularity_"]:
        assert any(m.startswith(label + " cannot be saved: Function cannot be serialised") for m in messages)
    assert saved["node_metadata_func"] is None
    assert saved["data_params"]["data_transform_before"] is None
    assert saved["data_params"]["seq_column"]["granularity"] is None
    assert saved["data_params_internal"]["seq_granularity_serialized_"] is None
    json.dumps(saved)


def test_storage_defaults(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a, b = DMSchemaHDF5(working_directory=tmp_path / "wd"), DMSchemaHDF5()
    assert re.fullmatch(r"dm_[0-9a-f]{8}\.h5", os.path.basename(a.db_file))
    assert pathlib.Path(a.db_file).parent == tmp_path / "wd"
    assert pathlib.Path(b.db_file).parent == tmp_path / ".velmora_cache"
    assert a.db_file != DMSchemaHDF5(working_directory=tmp_path / "wd").db_file
    assert list(tmp_path.iterdir()) == []  # nothing is created
    lite = DMSchemaSqlite(in_memory=True)
    assert lite.db_file.endswith(".db") and lite.to_dict()["in_memory"] is True
    sql = DMSchemaSql()
    assert re.fullmatch(r"velmora_dataset_[0-9a-f]{8}", sql.dataset_schema.table_name)
    assert re.fullmatch(r"velmora_orig_[0-9a-f]{8}", sql.data_schema.table_name)
    plain = DMSchema()
    assert (plain.dataset_schema.table_name, plain.data_schema.table_name) == ("dataset", "orig")
    assert plain.dataset_schema.index_col == Column("index_column")
    assert plain.data_schema.index_col == "index_column"
    assert (plain.save_orig, plain.save_dataset) == (False, True) and "db_file" not in plain.to_dict()


# ---------------------------------------------------------------------------
# concat_arrays


def test_concat_arrays_joins_each_field():
    a = Dataset(np.array([1, 2]), np.ones((2, 2)), None, pd.DataFrame({"p": [1, 2]}),
                sp.csr_matrix(np.eye(2)))
    b = Dataset(np.array([3]), np.zeros((1, 2)), None, pd.DataFrame({"p": [3]}),
                sp.csr_matrix(np.ones((1, 2))))
    out = concat_arrays([a, b])
    assert type(out) is tuple and len(out) == 6
    assert out[0].tolist() == [1, 2, 3] and out[1].shape == (3, 2) and out[2] is None
    assert out[3]["p"].tolist() == [1, 2, 3] and list(out[3].index) == [0, 1, 0]
    assert sp.issparse(out[4]) and out[4].shape == (3, 2) and out[5] is None
    assert concat_arrays([]) == (None,) * 6
    with pytest.raises(ValueError, match="^Cannot concatenate field 'y': it is missing in some pieces$"):
        concat_arrays([a._replace(y=np.array([0, 1])), b])


# ---------------------------------------------------------------------------
# The velmora.data package


def test_package_functions():
    from velmora.data.manager import DataManagerBase, DataManagerMem

    assert velmora.data.get_working_directory() == pathlib.Path.cwd()
    assert velmora.data.resolve_manager_cls("DataManagerMem") is DataManagerMem
    for name in ["DataManagerBase", "os", "velmora.data.manager.DataManagerMem", None, 3]:
        assert velmora.data.resolve_manager_cls(name) is None
    assert velmora.data.DataManagerBase is DataManagerBase
    assert velmora.data.Dataset is Dataset and velmora.data.helpers.__name__ == "velmora.data.helpers"
    with pytest.raises(AttributeError):
        velmora.data.NoSuchName


def test_importing_the_package_loads_no_manager():
    code = ("import sys, velmora.data as d; "
            "assert 'velmora.data.manager' not in sys.modules; "
            "assert 'velmora.data.hdf5' not in sys.modules; "
            "d.DataManagerMem; assert 'velmora.data.manager' in sys.modules")
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(velmora.data.__file__).parents[2])}
    subprocess.run([sys.executable, "-c", code], check=True, env=env,
                   cwd=os.path.dirname(os.path.abspath(__file__)))
