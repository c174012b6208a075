"""Records and constants of the coreset tree: its settings, its sampling
keywords, the buffer node's id and the scoring failure codes."""

import dataclasses
from typing import Any

from velmora.core.tree.utils import nodes_below

__all__ = [
    "BUFFER_NODE_ID", "TreeParams", "SampleParams", "ScoringFailCodes", "code_to_message",
    "nodes_below",
]

# Node id of the buffer node (the rows that do not yet fill a chunk).
BUFFER_NODE_ID = "buffer"

_TREE_PARAM_KEYS = (
    "chunk_size", "num_cores", "leaf_factor", "model_train_function",
    "model_train_function_params", "optimized_for", "max_memory_gb",
    "is_mutable_coreset_size", "save_all",
)


@dataclasses.dataclass(kw_only=True)
class TreeParams:
    """Settings of one tree; `coreset_size` is kept beside them, outside `to_dict`."""

    chunk_size: Any = None
    num_cores: Any = 1
    leaf_factor: Any = 2
    model_train_function: Any = None
    model_train_function_params: Any = None
    optimized_for: Any = "training"
    max_memory_gb: Any = None
    is_mutable_coreset_size: Any = None
    save_all: Any = False

    def __post_init__(self):
        self.coreset_size = None

    def to_dict(self):
        """The settings as a dictionary, without the coreset size."""
        return {k: getattr(self, k) for k in _TREE_PARAM_KEYS}


class SampleParams:
    """The coreset size and every further sampling keyword of a tree."""

    def __init__(self, coreset_size=None, **kwargs):
        self.coreset_size = coreset_size
        self.sample_kwargs = kwargs

    def __repr__(self):
        return f"SampleParams(coreset_size={self.coreset_size!r}, sample_kwargs={self.sample_kwargs!r})"

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return (self.coreset_size, self.sample_kwargs) == (other.coreset_size, other.sample_kwargs)


@dataclasses.dataclass(frozen=True)
class _FailCode:
    code: int
    message: str


code_to_message = {
    -1: "Train model absent",
    -2: "Function score too low",
    -3: "Function score too high",
    -4: "Function call failed",
}


class ScoringFailCodes:
    """Codes of a node score that could not be computed."""

    train_model_absent = _FailCode(-1, code_to_message[-1])
    function_score_too_low = _FailCode(-2, code_to_message[-2])
    function_score_too_high = _FailCode(-3, code_to_message[-3])
    function_call_failed = _FailCode(-4, code_to_message[-4])
    code_to_message = code_to_message
