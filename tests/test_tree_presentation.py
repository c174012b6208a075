"""Tree traversal, node and header texts, plot elements, text picture and plot,
on a stand-in of the tree's build side (tests/tree_double.py)."""

import pathlib

import networkx as nx
import numpy as np
import pytest

import tree_double as td
from velmora.core.tree.tree import CoresetTree


def ids_in_print_order(tree):
    lines = []
    _, heads = tree._traverse_tree(print_lines=lines)
    tree._traverse_orphans(heads=heads, print_lines=lines)
    tree._traverse_buffer(heads=heads, print_lines=lines)
    ids = [ln.split("\n")[-1].split(" --- ")[0].strip() for ln in lines
           if not ln.startswith("idxs_buffer=")]
    return ids, list(heads)


# ---------------------------------------------------------------------------
# Traversal.

@pytest.mark.parametrize("n_leaves, leaf_factor, ids, heads", [
    (5, 2, ["0.0.head", "1.0", "2.0", "2.1", "1.1", "2.2", "2.3", "2.4.head"],
     [(0, 0), (2, 4)]),
    (6, 2, ["0.0.head", "1.0", "2.0", "2.1", "1.1", "2.2", "2.3", "1.2.head", "2.4", "2.5"],
     [(0, 0), (1, 2)]),
    (3, 4, ["0.0.head", "0.1.head", "0.2.head"], [(0, 0), (0, 1), (0, 2)]),
    (1, 2, ["0.0.head"], [(0, 0)]),
])
def test_walk_order_and_heads(n_leaves, leaf_factor, ids, heads):
    tree = td.numbered_tree(n_leaves, leaf_factor=leaf_factor)
    got_ids, got_heads = ids_in_print_order(tree)
    assert got_ids == ids
    assert got_heads == heads


def test_walk_returns_visited_and_heads_values():
    tree = td.numbered_tree(5)
    visited, heads = tree._traverse_tree()
    assert visited == {(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2), (2, 3)}
    assert heads == {(0, 0): 8}
    # The orphan scan leaves out the root's sub-tree without a preceding root walk.
    own = {}
    tree._traverse_orphans(heads=own)
    assert own == {(2, 4): 2}


def test_new_tree_and_buffer_only_tree():
    empty = td.TreeDouble([[]])
    lines, g = [], nx.DiGraph()
    visited, heads = empty._traverse_tree(print_lines=lines, graph=g)
    empty._traverse_orphans(heads=heads, print_lines=lines, graph=g)
    empty._traverse_buffer(heads=heads, print_lines=lines, graph=g)
    assert (visited, heads, lines, len(g)) == (set(), {}, [], 0)

    buf = td.FakeNode(np.array([7, 9]), 3)
    layer = td.FakeChunkLayer(td.FakeBuffer(np.array([7, 8, 9]), np.zeros((3, 1))))
    tree = td.TreeDouble([[]], buffer_node=buf, halvessa=layer)
    lines, g = [], nx.DiGraph()
    _, heads = tree._traverse_tree(print_lines=lines, graph=g)
    tree._traverse_orphans(heads=heads, print_lines=lines, graph=g)
    tree._traverse_buffer(heads=heads, print_lines=lines, graph=g)
    assert heads == {(0, -1): 3}
    assert lines == ["(head)\n0.buffer.head --- c_size=2 [min_idx=7, max_idx=9], n_represents=3",
                     "idxs_buffer=array([7, 8, 9])"]
    assert list(g.nodes) == ["0.buffer.head\nc_size=2\nn_rep=3"]
    assert g.nodes["0.buffer.head\nc_size=2\nn_rep=3"]["node_color"] == "mediumturquoise"


@pytest.mark.parametrize("halvessa", [None, td.FakeChunkLayer(None)])
def test_buffer_line_without_buffered_rows(halvessa):
    # A tree restored from its dictionary form holds a buffer node before any
    # build gave it a chunk layer.
    tree = td.TreeDouble([[]], buffer_node=td.FakeNode(np.array([1]), 1), halvessa=halvessa)
    lines = []
    tree._traverse_buffer(heads={}, print_lines=lines)
    assert lines[-1] == "idxs_buffer='only buffer node available'"


def test_graph_of_tree_with_orphan_and_buffer():
    buf = td.FakeNode(np.array([10]), 1)
    tree = td.numbered_tree(5, buffer_node=buf)
    g = nx.DiGraph()
    _, heads = tree._traverse_tree(graph=g)
    tree._traverse_orphans(heads=heads, graph=g)
    tree._traverse_buffer(heads=heads, graph=g)
    orphan = "2.4.head\nc_size=2\nn_rep=2"
    assert g.nodes[orphan]["node_color"] == "lightslategrey"
    assert list(g.predecessors(orphan)) == ["1.hidden.\n2.4.head"]
    assert list(g.predecessors("1.hidden.\n2.4.head")) == ["0.hidden.\n2.4.head"]
    assert g.has_edge("2.buffer.head\nc_size=1\nn_rep=1".replace("2.buffer", "1.hidden.\n2.buffer")
                      .split("\nc_size")[0], "2.buffer.head\nc_size=1\nn_rep=1")
    leaf = "2.0.leaf\n#samples=2"
    assert g.nodes[leaf] == {"node_color": "pink", "node_size": 2500}
    assert g.edges["2.0\nc_size=2\nn_rep=2", leaf] == {"color": "red", "width": 0.5}
    assert g.edges["0.0.head\nc_size=2\nn_rep=8", "1.0\nc_size=2\nn_rep=4"] == \
        {"color": "black", "width": 1.5}
    # 8 tree nodes, 5 leaf markers, 2 + 2 hidden nodes, the buffer node.
    assert len(g) == 8 + 5 + 4 + 1


@pytest.mark.parametrize("call, arg", [
    (lambda t: t._traverse_tree(level=True), "level"),
    (lambda t: t._traverse_tree(node_idx=np.int64(0)), "node_idx"),
    (lambda t: t._traverse_tree(print_lines=()), "print_lines"),
    (lambda t: t._traverse_tree(father_graph_node_str=1), "father_graph_node_str"),
    (lambda t: t._traverse_orphans(heads=[]), "heads"),
    (lambda t: t._traverse_buffer(heads=None), "heads"),
    (lambda t: t._verbose_due([]), "due"),
    (lambda t: t._generate_print_line(True, 0.0, t.tree[0][0], "x"), "level"),
    (lambda t: t._graph_strs(t.tree[0][0], b"x"), "node_id_str"),
    (lambda t: CoresetTree._node_idx_str(False), "node_idx"),
    (lambda t: CoresetTree._add_plot_hidden_nodes(nx.DiGraph(), "a", "b", 1.0), "level"),
    (lambda t: CoresetTree._add_plot_leaf(nx.DiGraph(), "a", None), "leaf_to"),
])
def test_argument_types(call, arg):
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected"):
        call(td.numbered_tree(2))


def test_node_identifiers():
    assert CoresetTree._node_idx_str(0) == "0"
    assert CoresetTree._node_idx_str(-3) == "buffer"
    assert CoresetTree._node_id_str(True, 0, 0) == "0.0.head"
    assert CoresetTree._node_id_str(False, 2, 3) == "2.3"
    assert CoresetTree._node_id_str(1, 3, -1) == "3.buffer.head"


# ---------------------------------------------------------------------------
# Texts.

@pytest.mark.parametrize("n_rep, multiline, classification, text", [
    (100000, False, False, "100000"),
    (100000, True, False, "100000"),
    ({1: 700, 0: 300}, False, True, "1000=(0=300,1=700)"),
    ({1: 700, 0: 300}, True, True, "1000=\n(0=300,\n1=700)"),
    ({0: 1, 1: 2, 2: 3}, True, True, "6=\n(0=1,\n1=2,\n2=3)"),
    ({}, False, True, "0=()"),
    ({}, True, True, "0=\n()"),
])
def test_n_represents_text(n_rep, multiline, classification, text):
    tree = td.TreeDouble([[]], classification=classification)
    assert tree._to_n_represents_str(n_rep, multiline) == text


def test_n_represents_text_unsortable_classes():
    tree = td.TreeDouble([[]], classification=True)
    with pytest.raises(TypeError):
        tree._to_n_represents_str({0: 1, "a": 2}, False)


def test_verbose_due():
    tree = td.TreeDouble([[]], classification=True)
    assert tree._verbose_due({(0, 0): {0: 300, 1: 700}, (2, 4): {0: 5, 1: 10}}) == \
        "{(0, 0): '1000=(0=300,1=700)', (2, 4): '15=(0=5,1=10)'}"
    assert td.TreeDouble([[]])._verbose_due({(0, 0): 100000}) == "{(0, 0): 100000}"
    assert tree._verbose_due({}) == "{}"


def test_tree_description():
    assert td.TreeDouble([[]], coreset_size=2000, chunk_size=10000)._tree_desc_header() == \
        "training tree, FakeCoresetCls, coreset_size=2000, chunk_size=10000"
    multi = td.TreeDouble([[]], classification=True, class_size={0: 10, 1: 25},
                          optimized_for="cleaning", coreset_size=None)
    assert multi._tree_desc_header() == \
        "cleaning tree, FakeCoresetCls, coreset_size=35, chunk_size=1000"


@pytest.mark.parametrize("is_head, level, indexes, model_fn, model, err, expected", [
    (True, 0, np.array([3, 987, 50], dtype=np.int64), None, "m", None,
     "(head)\n0.0.head --- c_size=3 [min_idx=3, max_idx=987], n_represents=N"),
    (False, 2, np.array([40.0, 996.0]), len, "m", None,
     " " * 20 + "0.0.head --- c_size=2 [min_idx=40.0, max_idx=996.0], n_represents=N, model=OK"),
    (True, 1, np.array([4, 5], dtype=np.int32), len, None, "boom",
     " " * 10 + "(head)\n" + " " * 10 + "0.0.head --- c_size=2, n_represents=N, model=ABSENT (boom)"),
    (False, 0, np.array(["a", "b"]), len, None, None,
     "0.0.head --- c_size=2, n_represents=N, model=ABSENT (None)"),
    (False, 0, np.array([], dtype=np.int64), None, None, None,
     "0.0.head --- c_size=0, n_represents=N"),
    (False, 0, np.array([-7], dtype=np.int64), None, None, None,
     "0.0.head --- c_size=1 [min_idx=-7, max_idx=-7], n_represents=N"),
    (False, 0, np.array([5, 2**63 - 1, -2**63, 0], dtype=np.int64), None, None, None,
     "0.0.head --- c_size=4 [min_idx=-9223372036854775808, max_idx=9223372036854775807], "
     "n_represents=N"),
])
def test_print_line(is_head, level, indexes, model_fn, model, err, expected):
    tree = td.TreeDouble([[]], model_train_function=model_fn)
    node = td.FakeNode(indexes, "N", model=model, model_err=err)
    assert tree._generate_print_line(is_head, level, node, "0.0.head") == expected


def test_print_line_of_classification_node():
    tree = td.TreeDouble([[]], classification=True, model_train_function=len)
    node = td.FakeNode(np.array([40, 996, 500]), {1: 3500, 0: 1500}, model="m")
    assert tree._generate_print_line(False, 2, node, "2.3") == \
        " " * 20 + "2.3 --- c_size=3 [min_idx=40, max_idx=996], n_represents=5000=(0=1500,1=3500)," \
        " model=OK"


@pytest.mark.parametrize("model_fn, model, label", [
    (len, "m", "0.0.head [M]\nc_size=2\nn_rep=1000=\n(0=300,\n1=700)"),
    (len, None, "0.0.head [N/A]\nc_size=2\nn_rep=1000=\n(0=300,\n1=700)"),
    (None, "m", "0.0.head\nc_size=2\nn_rep=1000=\n(0=300,\n1=700)"),
])
def test_graph_strings(model_fn, model, label):
    tree = td.TreeDouble([[]], classification=True, model_train_function=model_fn)
    node = td.FakeNode(np.array([1, 2]), {0: 300, 1: 700}, model=model)
    assert tree._graph_strs(node, "0.0.head") == ("1000=\n(0=300,\n1=700)", label)


# ---------------------------------------------------------------------------
# Plot elements.

@pytest.mark.parametrize("level, n", [(0, 0), (1, 1), (3, 3)])
def test_hidden_chain(level, n):
    g = nx.DiGraph()
    CoresetTree._add_plot_hidden_nodes(graph=g, node_to="T", node_id="2.4.head", level=level)
    hidden = [f"{k}.hidden.\n2.4.head" for k in range(n)]
    assert [v for v in g.nodes if v != "T"] == hidden
    assert list(g.edges) == list(zip(hidden, hidden[1:] + ["T"])) if n else list(g.edges) == []
    assert all(g.nodes[h] == {"node_color": "gainsboro", "node_size": 500} for h in hidden)
    assert all(d == {"color": "gainsboro", "width": 0.5} for *_, d in g.edges(data=True))


@pytest.mark.parametrize("version, text", [("2.8.5", True), ("2.10", True), ("2.8.6", False),
                                           ("3.1", False)])
def test_edge_width_follows_networkx_version(monkeypatch, version, text):
    monkeypatch.setattr(nx, "__version__", version)
    g = nx.DiGraph()
    CoresetTree._add_plot_standard_edge(g, "a", "b")
    CoresetTree._add_plot_leaf(g, "b", "c")
    assert g.edges["a", "b"]["width"] == ("1.5" if text else 1.5)
    assert g.edges["b", "c"]["width"] == ("0.5" if text else 0.5)


def test_standard_and_buffer_nodes():
    g = nx.DiGraph()
    CoresetTree._add_plot_standard_node(g, "a")
    CoresetTree._add_plot_standard_node(g, "b", is_head=True)
    CoresetTree._add_plot_buffer_node(g, "c")
    assert dict(g.nodes(data=True)) == {
        "a": {"node_color": "lightsteelblue", "node_size": 5000},
        "b": {"node_color": "lightslategrey", "node_size": 5000},
        "c": {"node_color": "mediumturquoise", "node_size": 5000}}


# ---------------------------------------------------------------------------
# Text picture.

def test_to_string_layout():
    buf = td.FakeNode(np.array([10], dtype=np.int64), 1)
    layer = td.FakeChunkLayer(td.FakeBuffer(np.array([10, 11]), np.zeros((2, 1))))
    tree = td.numbered_tree(5, buffer_node=buf, halvessa=layer)
    desc = "training tree, FakeCoresetCls, coreset_size=100, chunk_size=1000"
    H = len(desc) + 42
    s10, s20 = " " * 10, " " * 20
    expected = "\n".join([
        "==================== " + desc + " ====================",
        "(head)",
        "0.0.head --- c_size=2 [min_idx=0, max_idx=4], n_represents=8",
        s10 + "1.0 --- c_size=2 [min_idx=0, max_idx=2], n_represents=4",
        s20 + "2.0 --- c_size=2 [min_idx=0, max_idx=1], n_represents=2",
        s20 + "2.1 --- c_size=2 [min_idx=2, max_idx=3], n_represents=2",
        s10 + "1.1 --- c_size=2 [min_idx=4, max_idx=6], n_represents=4",
        s20 + "2.2 --- c_size=2 [min_idx=4, max_idx=5], n_represents=2",
        s20 + "2.3 --- c_size=2 [min_idx=6, max_idx=7], n_represents=2",
        "-------------------- Orphans: " + "-" * (H - 30),
        s20 + "(head)",
        s20 + "2.4.head --- c_size=2 [min_idx=8, max_idx=9], n_represents=2",
        "-------------------- Buffer: " + "-" * (H - 29),
        s20 + "(head)",
        s20 + "2.buffer.head --- c_size=1 [min_idx=10, max_idx=10], n_represents=1",
        "idxs_buffer=array([10, 11])",
        "=" * H,
    ])
    assert tree.to_string() == expected
    frame = [ln for ln in expected.split("\n") if ln[:1] in "=-"]
    assert {len(ln) for ln in frame} == {H}


def test_to_string_main_tree_only_and_print(capsys):
    tree = td.numbered_tree(1)
    text = tree.to_string()
    lines = text.split("\n")
    assert lines[1:3] == ["(head)", "0.0.head --- c_size=2 [min_idx=0, max_idx=1], n_represents=2"]
    assert lines[3].startswith("-------------------- Orphans: -")
    assert lines[4].startswith("-------------------- Buffer: -")
    assert lines[5] == "=" * len(lines[0]) and len(lines) == 6
    assert not text.endswith("\n")
    assert tree.print() is None
    assert capsys.readouterr().out == text + "\n"


# ---------------------------------------------------------------------------
# Plot.

@pytest.fixture
def pyplot():
    import matplotlib
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt
    yield plt
    plt.close("all")


def _png_size(path):
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_plot_renders_png(tmp_path, pyplot):
    tree = td.numbered_tree(4, buffer_node=td.FakeNode(np.array([10]), 1))
    out = tree.plot(path=tmp_path, name="report")
    assert out == tmp_path / "report.png"
    w, h = _png_size(out)
    # 3 levels and 4 leaves give a 16 x 9.6 inch figure (trimmed to its drawing).
    assert tuple(pyplot.gcf().get_size_inches()) == pytest.approx((16, 9.6))
    assert 0 < w <= 1700 and 0 < h <= 1050 and w > h
    assert pyplot.gcf().axes[0].get_title() == tree._tree_desc_header()


@pytest.mark.parametrize("name, file_name", [("report", "report.png"), ("report.png", "report.png"),
                                             ("report.PNG", "report.PNG.png")])
def test_plot_file_names(tmp_path, pyplot, name, file_name):
    assert td.numbered_tree(1).plot(str(tmp_path), name) == tmp_path / file_name


@pytest.mark.parametrize("name", [None, ""])
def test_plot_default_name_in_current_directory(tmp_path, monkeypatch, pyplot, name):
    import time
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(time, "time", lambda: 1700000000.1234)
    tree = td.numbered_tree(2)
    out = tree.plot(path=tmp_path / "missing", name=name)
    expected = "tree_plot_1700000000123_" + tree._tree_desc_header() + ".png"
    assert str(out) == expected and (tmp_path / expected).is_file()


@pytest.mark.parametrize("n_levels, n_leaves, size", [(3, 4, (16, 9.6)), (10, 512, (217, 26.4)),
                                                     (1, 1, (16, 8))])
def test_plot_figure_size(pyplot, tmp_path, monkeypatch, n_levels, n_leaves, size):
    # Upper levels left empty: only the figure size is looked at.
    leaf = td.FakeNode(np.array([0]), 1)
    tree = td.TreeDouble([[leaf] * n_leaves] + [[] for _ in range(n_levels - 1)],
                         leaf_factor=n_leaves + 1)
    import networkx.drawing.nx_pydot as nxp
    sizes = []

    def figure(figsize):
        sizes.append(figsize)
        raise RuntimeError("stop")

    monkeypatch.setattr(nxp, "graphviz_layout", lambda G, prog: {})
    monkeypatch.setattr(pyplot, "figure", figure)
    with pytest.raises(RuntimeError, match="stop"):
        tree.plot(tmp_path, "x")
    assert sizes == [pytest.approx(size)]


def test_plot_name_type(tmp_path):
    for call in (td.numbered_tree(1).plot, td.numbered_tree(1).safe_plot):
        with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, "
                                            r"got PosixPath\)"):
            call(tmp_path, tmp_path / "x")


def test_safe_plot_without_dot(tmp_path, monkeypatch, capsys, pyplot):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert td.numbered_tree(2).safe_plot(tmp_path, "x") is None
    err = capsys.readouterr().err
    assert err.startswith("Plotting failed: ")
    assert err.endswith(" [HINT: Graphviz 'dot' executable not found in the OS path]\n")
    with pytest.raises(FileNotFoundError):
        td.numbered_tree(2).plot(tmp_path, "x")


def test_safe_plot_missing_directory_and_other_errors(tmp_path, capsys, pyplot):
    tree = td.numbered_tree(2)
    assert tree.safe_plot(tmp_path, "no/such/dir/x") is None
    err = capsys.readouterr().err
    assert err.startswith("Plotting failed: ") and "HINT" not in err
    assert tree.safe_plot(tmp_path, "ok") == tmp_path / "ok.png"
    with pytest.raises(IndexError):
        td.TreeDouble([]).safe_plot(tmp_path, "x")
