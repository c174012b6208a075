import collections
import configparser
import os
import pathlib
from types import SimpleNamespace

import pytest

from velmora.configuration import Singleton, VelmoraConfiguration, get_library_code

FILE = ".velmora.config"


@pytest.fixture(autouse=True)
def env(monkeypatch, tmp_path):
    """No VELMORA_ variables, a fresh working and home directory, no instance."""
    for key in list(os.environ):
        if key.upper().startswith("VELMORA_"):
            monkeypatch.delenv(key)
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    VelmoraConfiguration.clear_instance()
    yield SimpleNamespace(home=home, work=work, tmp=tmp_path)
    VelmoraConfiguration.clear_instance()


def recs(conf):
    return [(r["section"], r["name"], r["value"]) for r in conf.config_as_list]


def write(path, text):
    pathlib.Path(path).write_text(text)
    return str(path)


def read_ini(path):
    parser = configparser.ConfigParser()
    parser.read(path)
    return {s: dict(parser.items(s)) for s in parser.sections()}


# --------------------------------------------------------------------------
# Sources, order and the split rule


def test_library_code():
    assert get_library_code() == "velmora"


def test_records_from_all_sources_in_priority_order(env, monkeypatch):
    explicit = write(env.tmp / "explicit.ini", "[misc]\ncache_dir = explicit\n")
    write(env.work / FILE, "[misc]\ncache_dir = work\n")
    write(env.home / FILE, "[telemetry]\nexporter_type_https = 1\n")
    monkeypatch.setenv("VELMORA_MISC__CACHE_DIR", "x")
    monkeypatch.setenv("VELMORA_CACHE_DIR", "y")
    monkeypatch.setenv("VELMORA_MIX", "z")
    monkeypatch.setenv("velmora_lower", "ignored")

    conf = VelmoraConfiguration(
        config_file_path=explicit,
        config_dict={"misc": {"dir_path": "d"}, 3: {"n": 1.5}},
        cache_dir="kw",
        a__b__c=1,
        __x=True,
        x__=None,
    )
    env_recs = {
        "VELMORA_MISC__CACHE_DIR": ("misc", "cache_dir", "x"),
        "VELMORA_CACHE_DIR": ("default", "cache_dir", "y"),
        "VELMORA_MIX": ("default", "mix", "z"),
    }
    expected = [
        ("default", "cache_dir", "kw"),
        ("a", "b", 1),
        ("", "x", True),
        ("x", "", None),
        ("misc", "dir_path", "d"),
        (3, "n", 1.5),
        *[env_recs[k] for k in os.environ if k in env_recs],
        ("misc", "cache_dir", "explicit"),
        ("misc", "cache_dir", "work"),
        ("telemetry", "exporter_type_https", "1"),
    ]
    assert recs(conf) == expected
    assert all(list(r) == ["section", "name", "value"] for r in conf.config_as_list)


def test_single_keyword_and_config_path_variable(env, monkeypatch):
    assert recs(VelmoraConfiguration(misc__cache_dir="c")) == [("misc", "cache_dir", "c")]
    VelmoraConfiguration.clear_instance()
    monkeypatch.setenv("VELMORA_CONFIG_PATH", str(env.work))  # the same file twice
    write(env.work / FILE, "[misc]\ndir_path = w\n")
    assert recs(VelmoraConfiguration()) == [
        ("default", "config_path", str(env.work)),
        ("misc", "dir_path", "w"),
        ("misc", "dir_path", "w"),
    ]


@pytest.mark.parametrize(
    "target, text, expected",
    [
        ("dir", "[misc]\ncache_dir = in_dir\n", [("misc", "cache_dir", "in_dir")]),
        ("missing", None, []),
        ("file", "[DEFAULT]\nk = v\n", []),
        ("file", "[DEFAULT]\nk = v\n[misc]\nCache_Dir = 50%%\n",
         [("misc", "k", "v"), ("misc", "cache_dir", "50%")]),
        ("file", "[misc]\nkey: a\n  continued\n; note\n", [("misc", "key", "a\ncontinued")]),
    ],
)
def test_explicit_path_forms(env, target, text, expected):
    d = env.tmp / "cfgdir"
    d.mkdir()
    path = {"dir": d, "missing": env.tmp / "nope.ini", "file": env.tmp / "c.ini"}[target]
    if text is not None:
        write(d / FILE if target == "dir" else path, text)
    assert recs(VelmoraConfiguration(config_file_path=str(path))) == expected


def test_unreadable_config_path_is_passed_over(env):
    (env.work / FILE).mkdir()  # exists but cannot be opened as a file
    assert recs(VelmoraConfiguration()) == []


@pytest.mark.parametrize(
    "text, error",
    [
        ("[misc]\nratio = 50%\n", configparser.InterpolationSyntaxError),
        ("key = before header\n", configparser.MissingSectionHeaderError),
        ("[a]\nx=1\n[a]\ny=2\n", configparser.DuplicateSectionError),
        ("[a]\nx=1\nX=2\n", configparser.DuplicateOptionError),
    ],
)
def test_malformed_file_fails_the_call(env, text, error):
    VelmoraConfiguration(cache_dir="kw")
    write(env.work / FILE, text)
    with pytest.raises(error):
        VelmoraConfiguration()
    # the instance stays, holding the records gathered before the file
    assert Singleton._instances[VelmoraConfiguration].config_as_list == [
        {"section": "default", "name": "cache_dir", "value": "kw"}
    ]


# --------------------------------------------------------------------------
# Singleton lifecycle


def test_later_calls_merge_and_rebuild(env, monkeypatch):
    caller_dict = {"misc": {"cache_dir": "c"}}
    first = VelmoraConfiguration(config_dict=caller_dict, a=1, b=2)
    assert first.init_config_dict is caller_dict
    assert VelmoraConfiguration(a=3, c=4) is first
    assert list(first.init_params.items()) == [("a", 3), ("b", 2), ("c", 4)]

    # a section given again replaces the whole stored section
    VelmoraConfiguration(config_dict={"misc": {"dir_path": "d"}})
    assert [r for r in recs(first) if r[0] == "misc"] == [("misc", "dir_path", "d")]

    # settings are read at the moment of use
    monkeypatch.setenv("VELMORA_MISC__WORKING_DIRECTORY", "w")
    assert VelmoraConfiguration().get_param_str("working_directory") == "w"
    monkeypatch.delenv("VELMORA_MISC__WORKING_DIRECTORY")
    assert VelmoraConfiguration().get_param_str("working_directory") is None


def test_new_config_path_is_read_from_the_next_call(env):
    one = write(env.tmp / "one.ini", "[s]\nk = one\n")
    two = write(env.tmp / "two.ini", "[s]\nk = two\n")
    conf = VelmoraConfiguration(config_file_path=one)
    VelmoraConfiguration(config_file_path=two)
    assert recs(conf) == [("s", "k", "one")]
    assert recs(VelmoraConfiguration()) == [("s", "k", "two")]
    for keep in (None, ""):
        VelmoraConfiguration(config_file_path=keep)
        assert conf.config_file_path == two and recs(VelmoraConfiguration()) == [("s", "k", "two")]


def test_clear_instance_forgets_everything(env):
    old = VelmoraConfiguration(config_dict={"misc": {"x": 1}}, y=2)
    VelmoraConfiguration.clear_instance()
    VelmoraConfiguration.clear_instance()
    new = VelmoraConfiguration()
    assert new is not old and recs(new) == []
    assert recs(old) == [("default", "y", 2), ("misc", "x", 1)]


def test_singleton_metaclass_is_per_class():
    class Other(metaclass=Singleton):
        def __init__(self, v=0):
            self.v = v

    try:
        assert Other(5) is Other(6) and Other().v == 5  # no add_params: left as it is
        assert isinstance(VelmoraConfiguration, Singleton)
        assert VelmoraConfiguration() is not Other()
    finally:
        Singleton._instances.pop(Other, None)


@pytest.mark.parametrize(
    "call, arg, expected, given",
    [
        (lambda: VelmoraConfiguration(config_file_path=pathlib.Path(".")), "config_file_path", "str", "PosixPath"),
        (lambda: VelmoraConfiguration(config_dict=collections.OrderedDict(a={})), "config_dict", "dict", "collections.OrderedDict"),
        (lambda: VelmoraConfiguration().add_params(config_file_path=b"x"), "config_file_path", "str", "bytes"),
        (lambda: VelmoraConfiguration().add_params(config_dict=[("a", {})]), "config_dict", "dict", "list"),
        (lambda: VelmoraConfiguration().build_configs(config_dict="a"), "config_dict", "dict", "str"),
        (lambda: VelmoraConfiguration._parse_dict(None), "config", "dict", "NoneType"),
    ],
)
def test_argument_types(call, arg, expected, given):
    msg = f"Argument '{arg}' has incorrect type (expected {expected}, got {given})"
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg


def test_first_call_failure_leaves_no_instance():
    with pytest.raises(TypeError):
        VelmoraConfiguration(config_file_path=pathlib.Path("."))
    assert VelmoraConfiguration not in Singleton._instances


@pytest.mark.parametrize("bad", [5, "abc", ["cache_dir"], ("cache_dir",), None])
def test_bad_dictionary_does_not_poison_the_instance(bad):
    conf = VelmoraConfiguration(config_dict={"misc": {"cache_dir": "c"}})
    with pytest.raises(TypeError):
        VelmoraConfiguration(config_dict={"misc": bad}, extra=1)
    assert conf.init_config_dict == {"misc": {"cache_dir": "c"}}
    assert "extra" not in conf.init_params
    assert VelmoraConfiguration().get_param_str("cache_dir", "misc") == "c"
    # an empty section value adds nothing and does not fail
    VelmoraConfiguration(config_dict={"other": ""})
    assert recs(VelmoraConfiguration()) == [("misc", "cache_dir", "c")]


# --------------------------------------------------------------------------
# Getters

GETTERS = ["get_param", "get_param_str", "get_param_bool", "get_param_int", "get_param_float"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (7, (7, "7", True, 7, 7.0)),
        (False, (False, "False", False, 0, 0.0)),
        (3.9, (3.9, "3.9", True, 3, 3.9)),
        ("12", ("12", "12", True, 12, 12.0)),
    ],
)
def test_typed_getters_on_keyword_values(value, expected):
    conf = VelmoraConfiguration(v=value)
    got = tuple(getattr(conf, g)("v") for g in GETTERS)
    assert got == expected
    assert [type(x) for x in got] == [type(x) for x in expected]


@pytest.mark.parametrize(
    "text, as_bool",
    [("False", False), ("F", False), ("0", False), ("fAlSe", False),
     ("no", True), ("off", True), ("", True), ("0.0", True), ("n", True)],
)
def test_get_param_bool_on_file_values(env, text, as_bool):
    write(env.work / FILE, f"[misc]\nflag = {text}\n")
    assert VelmoraConfiguration().get_param_bool("flag") is as_bool


def test_numeric_getters_on_file_text(env):
    write(env.work / FILE, "[misc]\nratio = 1.5\nword = abc\n")
    conf = VelmoraConfiguration()
    assert conf.get_param_float("ratio") == 1.5
    for getter, name in [("get_param_int", "ratio"), ("get_param_int", "word"), ("get_param_float", "word")]:
        with pytest.raises(ValueError):
            getattr(conf, getter)(name)
    with pytest.raises(TypeError):
        VelmoraConfiguration(obj=object()).get_param_int("obj")


def test_absent_name_gives_converted_default():
    conf = VelmoraConfiguration()
    assert [getattr(conf, g)("absent") for g in GETTERS] == [None] * 5
    assert [getattr(conf, g)("absent", None, "3") for g in GETTERS] == ["3", "3", True, 3, 3.0]


def test_lookup_by_section_and_exact_name(env):
    write(env.work / FILE, "[misc]\ncache_dir = b\n")
    conf = VelmoraConfiguration(cache_dir="a", Cache_Dir="K")
    assert conf.get_param("cache_dir") == "a"
    assert conf.get_param("cache_dir", "misc") == "b"
    assert conf.get_param("cache_dir", section="MISC", default_value="none") == "none"
    assert conf.get_param("Cache_Dir") == "K"
    assert conf.get_param("Cache_Dir", "misc") is None


# --------------------------------------------------------------------------
# Choosing the file to update


@pytest.mark.parametrize(
    "env_value, files, expected",
    [
        (None, [], "home"),
        (None, ["work"], "work"),
        ("dir", ["dir", "work"], "dir"),
        ("file", ["file", "work"], "file"),
        ("missing", ["work"], "work"),
        ("missing", [], "home"),
        ("dir", [], "home"),  # a directory itself never counts
        ("", ["work"], FILE),  # the bare file name, in the working directory
    ],
)
def test_top_priority_file_path(env, monkeypatch, env_value, files, expected):
    d = env.tmp / "d"
    d.mkdir()
    places = {
        "home": str(env.home / FILE),
        "work": os.path.join(os.getcwd(), FILE),
        "dir": str(d / FILE),
        "file": str(env.tmp / "custom.ini"),
        "missing": str(env.tmp / "missing.ini"),
        FILE: FILE,
    }
    for f in files:
        write(places[f], "[s]\n")
    if env_value is not None:
        monkeypatch.setenv("VELMORA_CONFIG_PATH", {"dir": str(d), "": ""}.get(env_value, places.get(env_value)))
    assert VelmoraConfiguration.top_priority_file_path() == places[expected]


# --------------------------------------------------------------------------
# Saving


def test_save_groups_sorts_and_round_trips(env, monkeypatch):
    write(env.work / FILE, "[misc]\ncache_dir = from_file\nratio = 50%%\n")
    monkeypatch.setenv("VELMORA_MISC__CACHE_DIR", "from_env")
    conf = VelmoraConfiguration(
        config_dict={"misc": {"dir_path": "d"}, "b": {"x": 2}, "a": {"x": 1}},
        default_index_column="uuid",
        Flag=True,
        flag="lower loses",
    )
    before = list(conf.config_as_list)
    out = env.tmp / "saved.ini"
    conf.save_to_file(str(out))
    text = out.read_text()
    assert text == (
        "[a]\n  x=1\n[b]\n  x=2\n"
        "[default]\n  default_index_column=uuid\n  Flag=True\n"
        "[misc]\n  cache_dir=from_env\n  dir_path=d\n  ratio=50%%\n"
    )
    assert conf.config_as_list == before
    # the file reads back to the effective value of every setting
    assert read_ini(out) == {
        "a": {"x": "1"},
        "b": {"x": "2"},
        "default": {"default_index_column": "uuid", "flag": "True"},
        "misc": {"cache_dir": "from_env", "dir_path": "d", "ratio": "50%"},
    }
    conf.save_to_file(out)  # a path object works too; same text again
    assert out.read_text() == text


def test_save_empty_configuration_and_missing_directory(env):
    out = env.tmp / "empty.ini"
    VelmoraConfiguration().save_to_file(str(out))
    assert out.read_text() == ""
    with pytest.raises(FileNotFoundError):
        VelmoraConfiguration().save_to_file(str(env.tmp / "no" / "x.ini"))


BAD_ENTRIES = [
    ("", "name", "v"),
    ("sec\nx", "name", "v"),
    ("sec", "", "v"),
    ("sec", "   ", "v"),
    ("sec", "a=b", "v"),
    ("sec", "a:b", "v"),
    ("sec", "[misc]", "v"),
    ("sec", " [misc]", "v"),
    ("sec", "#hidden", "v"),
    ("sec", "a\rb", "v"),
    ("sec", "name", "x\n[misc]\ncache_dir=/elsewhere"),
    ("sec", "name", "x\ry"),
]


@pytest.mark.parametrize("section, name, value", BAD_ENTRIES)
def test_save_refuses_text_that_breaks_the_format(env, section, name, value):
    out = write(env.tmp / "keep.ini", "[keep]\nk=1\n")
    conf = VelmoraConfiguration(config_dict={section: {name: value}})
    with pytest.raises(ValueError):
        conf.save_to_file(out)
    assert pathlib.Path(out).read_text() == "[keep]\nk=1\n"


# --------------------------------------------------------------------------
# Updating one key

UPDATES = [
    # (file text or None for no file, section, name, value, resulting text)
    (None, "misc", "cache_dir", "v", "\n[misc]\n    cache_dir=v\n"),
    ("", "misc", "cache_dir", "v", "\n[misc]\n    cache_dir=v\n"),
    ("# top\n[misc]\n  cache_dir = old\n; c\nz=1\n", "misc", "cache_dir", "new",
     "# top\n[misc]\n  cache_dir =new\n; c\nz=1\n"),
    ("[misc]\ncache_dir=old", "misc", "cache_dir", "new", "[misc]\ncache_dir=new\n"),
    ("[misc]\nCache_Dir: old\n", "misc", "cache_dir", "7", "[misc]\nCache_Dir:7\n"),
    ("[misc]\ncache_dir=a\n  b\n\n  c\nz=1\n", "misc", "cache_dir", "n", "[misc]\ncache_dir=n\n\nz=1\n"),
    # the key under another section is not the one asked for
    ("[other]\ncache_dir=o\n[misc]\nz=1\n", "misc", "cache_dir", "v",
     "[other]\ncache_dir=o\n[misc]\n\n    cache_dir=v\nz=1\n"),
    # a longer section name is another section
    ("[misc2]\ncache_dir=o\n", "misc", "cache_dir", "v",
     "[misc2]\ncache_dir=o\n\n[misc]\n    cache_dir=v\n"),
    ("[a]\nx=1", "misc", "k", "v", "[a]\nx=1\n[misc]\n    k=v\n"),
    # headers the reader accepts in other spellings
    ("  [misc]\nz=1\n", "misc", "k", "v", "  [misc]\n\n    k=v\nz=1\n"),
    ("[misc] ; note\nz=1\n", "misc", "k", "v", "[misc] ; note\n\n    k=v\nz=1\n"),
    # the added key is not allowed to swallow a deeper-indented next line
    ("[misc]\n      z=1\n", "misc", "k", "v", "[misc]\n\n      k=v\n      z=1\n"),
    # names are literal text, never patterns
    ("[misc]\naxb=1\n", "misc", "a.b", "2", "[misc]\n\n    a.b=2\naxb=1\n"),
    ("[misc]\nk=1\n", "misc", " k ", "50%", "[misc]\nk=50%%\n"),
    # an indented line after a key continues its value, it is no header
    ("[a]\nx=1\n  [misc]\n", "misc", "k", "v", "[a]\nx=1\n  [misc]\n\n[misc]\n    k=v\n"),
]


@pytest.mark.parametrize("text, section, name, value, expected", UPDATES)
def test_update_by_name(env, text, section, name, value, expected):
    path = env.tmp / "edit.ini"
    if text is not None:
        write(path, text)
    VelmoraConfiguration._update_create_config_file_by_name(str(path), section, name, value)
    assert path.read_text() == expected
    parsed = read_ini(path)  # the reader accepts the result
    assert parsed[section][name.strip().lower()] == str(value)


@pytest.mark.parametrize("section, name, value", BAD_ENTRIES)
def test_update_refuses_text_that_breaks_the_format(env, section, name, value):
    path = write(env.tmp / "keep.ini", "[keep]\nk=1\n")
    with pytest.raises(ValueError):
        VelmoraConfiguration._update_create_config_file_by_name(path, section, name, value)
    assert pathlib.Path(path).read_text() == "[keep]\nk=1\n"


def test_update_through_standard_locations(env, monkeypatch):
    conf = VelmoraConfiguration()
    conf.update_create_config_file("misc", "cache_dir", 5)
    home_file = env.home / FILE
    assert home_file.read_text() == "\n[misc]\n    cache_dir=5\n"
    assert recs(conf) == []  # the writer does not rebuild
    assert VelmoraConfiguration().get_param_int("cache_dir") == 5

    d = env.tmp / "d"
    d.mkdir()
    write(d / FILE, "[misc]\ncache_dir=1\n")
    monkeypatch.setenv("VELMORA_CONFIG_PATH", str(d))
    conf.update_create_config_file(section_name="misc", param_name="cache_dir", param_value="2")
    assert (d / FILE).read_text() == "[misc]\ncache_dir=2\n"
    assert home_file.read_text() == "\n[misc]\n    cache_dir=5\n"


def test_update_into_missing_home_directory_fails(env, monkeypatch):
    monkeypatch.setenv("HOME", str(env.tmp / "gone"))
    with pytest.raises(FileNotFoundError):
        VelmoraConfiguration().update_create_config_file("misc", "k", "v")


def test_byte_order_mark_at_the_start_of_the_file(env):
    # Some editors start a UTF-8 file with a byte-order mark.
    (env.work / FILE).write_bytes("\ufeff[misc]\ncache_dir = bom\n".encode("utf-8"))
    assert recs(VelmoraConfiguration()) == [("misc", "cache_dir", "bom")]
    VelmoraConfiguration._update_create_config_file_by_name(str(env.work / FILE), "misc",
                                                            "cache_dir", "edited")
    VelmoraConfiguration.clear_instance()
    assert recs(VelmoraConfiguration()) == [("misc", "cache_dir", "edited")]
