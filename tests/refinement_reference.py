"""Data and the numpy form of one refinement step, shared by the LightGBM and
XGBoost refinement tests."""
import numpy as np


def data(n, seed, kind, target_dtype=int):
    """(X, y, w) of n rows: a regression ("reg"), binary ("bin") or three-class
    ("multi") target; class targets of `target_dtype`."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    if kind == "reg":
        y = 3 * X[:, 0] - 2 * X[:, 1] ** 2 + rng.normal(scale=0.3, size=n) + 4
    elif kind == "bin":
        y = (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=n) > 0).astype(target_dtype)
    else:
        y = np.digitize(X[:, 0] + rng.normal(scale=0.3, size=n), [-0.5, 0.5]).astype(target_dtype)
    return X, y, rng.uniform(0.5, 3.0, size=n)


def soft_threshold(s, alpha):
    """A leaf's sum shrunk by the L1 penalty."""
    return s - alpha if s > alpha else s + alpha


def class_leaf_values(values, leaves, leaf_of_row, grad, hess, alpha, lam, lr):
    """`values` with every leaf of `leaves` refitted from the rows that reach it
    (`leaf_of_row`, with one tree's gradients and hessians): minus the shrunk
    gradient sum over (hessian sum + lambda), times the learning rate; a leaf
    whose denominator is 0 keeps its value."""
    for leaf in leaves:
        m = leaf_of_row == leaf
        g, h = soft_threshold(grad[m].sum(), alpha), hess[m].sum()
        if h + lam == 0:
            continue
        values[leaf] = -g / (h + lam) * lr
    return values


def log_loss_gradients(y, K, p=None):
    """Gradients and hessians of the log loss for integer targets `y` and K
    trees a round (1: binary), at the probabilities `p` of the rounds before
    (None: the first round, which starts from 0.5 or 1 / K)."""
    y_ohe = y.reshape(-1, 1).astype(float) if K == 1 else np.eye(K)[y]
    ct = 1 if K == 1 else 2
    if p is None:
        p = np.full(y_ohe.shape, 0.5 if K == 1 else 1 / K)
    return p - y_ohe, ct * p * (1 - p)
