"""Explanation through node models, on a stand-in of the tree's build side."""

import math

import numpy as np
import pandas as pd
import pytest

common = pytest.importorskip("velmora.core.tree.common")

import tree_double as td  # noqa: E402
from velmora.core.tree.tree import CoresetTree  # noqa: E402

codes = common.ScoringFailCodes
msg = codes.code_to_message


def model_tree(n_leaves=2, leaf_factor=2, buffer=True, models=None):
    """Every node's model is its id text; `models` maps an id to None (no model)."""
    models = models or {}
    leaves = [td.FakeNode(np.array([i]), 1, metadata={"leaf": i}) for i in range(n_leaves)]

    def father(children):
        return td.FakeNode(np.array([0]), len(children))

    levels = td.build_levels(leaves, leaf_factor, father)
    rz = levels[::-1]
    for L, level in enumerate(rz):
        for i, node in enumerate(level):
            key = f"{L}.{i}"
            node.model = models.get(key, key)
            node.model_err = None if node.model else f"no model for {key}"
    buf = None
    if buffer:
        buf = td.FakeNode(np.array([9]), 1, model=models.get("buffer", "buffer"),
                          metadata={"leaf": "buffer"})
    return td.TreeDouble(levels, leaf_factor=leaf_factor, buffer_node=buf,
                         model_train_function=len)


def scorer(scores):
    def fn(X, model):
        value = scores[model]
        if isinstance(value, BaseException):
            raise value
        return value
    return fn


EXAMPLE = """---------- Explanation Start ----------
==> Explaining head [0.0]:
chosen node [0.0]: score=0.5
          evaluating node [1.0]: score=0.25
          evaluating node [1.1]: score=0.75
          chosen node [1.1]: score=0.75 (leaf)

==> Explaining head [1.buffer]:
          chosen node [1.buffer]: score=0.5 (buffer)

Selected head: [0.0]
Selected leaf: [1.1]
Best score: 0.75
---------- Explanation End ----------"""


def test_explain_example():
    tree = model_tree()
    calls = []
    fn = scorer({"0.0": 0.5, "1.0": 0.25, "1.1": 0.75, "buffer": 0.5})
    metadata, text, leaf_id = tree.explain(
        pd.DataFrame([[1.0, 2.0]]), lambda X, m: calls.append(m) or fn(X, m))
    assert text == EXAMPLE
    assert metadata == {"leaf": 1} and leaf_id == "1.1"
    # The head once, both children, the chosen leaf again, the buffer.
    assert calls == ["0.0", "1.0", "1.1", "1.1", "buffer"]


def test_inner_child_score_is_reused():
    tree = model_tree(n_leaves=4, buffer=False)
    calls = []
    fn = scorer({"0.0": 0.1, "1.0": 0.2, "1.1": 0.6, "2.0": 0.3, "2.1": 0.4, "2.2": 0.9,
                 "2.3": 0.8})
    score, leaf, text = tree._explain(np.zeros((1, 2)), lambda X, m: calls.append(m) or fn(X, m))
    assert (score, leaf) == (0.9, (2, 2))
    assert calls == ["0.0", "1.0", "1.1", "2.2", "2.3", "2.2"]
    assert "                    chosen node [2.2]: score=0.9 (leaf)" in text.split("\n")


def test_root_that_is_a_leaf():
    tree = model_tree(n_leaves=1, buffer=False)
    metadata, text, leaf_id = tree.explain([[0.0]], scorer({"0.0": 1}))
    assert text.split("\n")[2] == "chosen node [0.0]: score=1.0 (leaf)"
    assert leaf_id == "0.0" and metadata == {"leaf": 0}


def test_chosen_buffer_node():
    tree = model_tree()
    metadata, text, leaf_id = tree.explain(
        [[0.0]], scorer({"0.0": 0.2, "1.0": 0.1, "1.1": 0.1, "buffer": 0.9}))
    assert leaf_id == "1.buffer" and metadata == {"leaf": "buffer"}
    assert "Selected leaf: [1.buffer]" in text


def test_failures_become_codes():
    tree = model_tree(models={"1.0": None})
    fn = scorer({"0.0": 0.0, "1.1": 1.5, "buffer": ValueError("bad input")})
    _, text, leaf_id = tree.explain([[0.0]], fn)
    lines = text.split("\n")
    assert lines[2] == "chosen node [0.0]: score=0.0"
    assert lines[3] == " " * 10 + f"evaluating node [1.0]: {msg[-1]}: no model for 1.0"
    assert lines[4] == " " * 10 + f"evaluating node [1.1]: {msg[-3]}: 1.5"
    assert " " * 10 + f"chosen node [1.buffer]: {msg[-4]}: bad input (buffer)" in lines
    assert "Best score: 0" in lines


def test_all_heads_failing_and_ties():
    tree = model_tree()
    boom = RuntimeError("nope")
    score, leaf, text = tree._explain([[0.0]], scorer(dict.fromkeys(["0.0", "1.0", "1.1", "buffer"], boom)))
    assert score == 0 and "Best score: 0" in text.split("\n")
    # Equal scores: the lower child and the earlier head win.
    score, leaf, _ = tree._explain([[0.0]], scorer(dict.fromkeys(["0.0", "1.0", "1.1", "buffer"], 0.5)))
    assert leaf == (1, 0)


def test_nan_score_never_wins():
    tree = model_tree()
    fn = scorer({"0.0": 0.5, "1.0": math.nan, "1.1": 0.1, "buffer": math.nan})
    score, leaf, text = tree._explain([[0.0]], fn)
    assert leaf == (1, 1) and score == 0.1
    assert " " * 10 + "evaluating node [1.0]: score=nan" in text.split("\n")
    # Nothing but NaN: the first head is taken and the best score shows 0.
    fn = scorer(dict.fromkeys(["0.0", "1.0", "1.1", "buffer"], math.nan))
    score, leaf, _ = tree._explain([[0.0]], fn)
    assert score == 0 and leaf == (1, 0)


def test_interruption_is_not_a_scoring_failure():
    node = td.FakeNode(np.array([0]), 1, model="m")
    with pytest.raises(KeyboardInterrupt):
        CoresetTree._score_model(None, node, scorer({"m": KeyboardInterrupt()}))
    # A result that cannot be compared with numbers is a failed call.
    code, detail = CoresetTree._score_model(None, node, lambda X, m: "x")
    assert code == codes.function_call_failed.code and "<" in detail


@pytest.mark.parametrize("score, e_str, text", [
    (0.5, None, "score=0.5"), (1, None, "score=1.0"), (0.00001, None, "score=1e-05"),
    (math.nan, None, "score=nan"), (-1, None, msg[-1]), (-4.0, "why", msg[-4] + ": why"),
])
def test_score_text(score, e_str, text):
    assert CoresetTree._score_str(score, e_str) == text


def test_score_text_argument_types():
    with pytest.raises(TypeError):
        CoresetTree._score_str(None)
    with pytest.raises(TypeError, match="Argument 'e_str' has incorrect type"):
        CoresetTree._score_str(-1, 5)


@pytest.mark.parametrize("tree_kw, fn, X, message", [
    ({"model_train_function": None}, len, [[0.0]], "Tree is not supporting explainability feature"),
    ({}, None, [[0.0]], "Model scoring function is not provided"),
    ({}, len, [[0.0], [1.0]], "X is expected to contain only one sample"),
    ({}, len, np.zeros((0, 2)), "X is expected to contain only one sample"),
])
def test_explain_refusals(tree_kw, fn, X, message):
    tree = model_tree()
    if "model_train_function" in tree_kw:
        tree._model_train_function = None
    with pytest.raises(ValueError, match=f"^{message}$"):
        tree.explain(X, fn)


def test_explain_node_argument_types_and_missing_buffer():
    tree = model_tree(buffer=False)
    with pytest.raises(TypeError, match="Argument 'node_level' has incorrect type"):
        tree._explain_node(None, 0, [[0]], len)
    with pytest.raises(TypeError, match="Argument 'node_idx' has incorrect type"):
        tree._explain_node(0, np.int64(0), [[0]], len)
    with pytest.raises(ValueError, match="^Buffer present but buffer node could not be provided$"):
        tree._explain_node(1, -1, [[0]], len)
