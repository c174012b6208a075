"""Weighted estimators and encoders."""
from .wsvd import WSVD
from .wkmeans_plusplus import kmeans_plusplus_w
from .encoders import TargetEncoder, WeightedColumnTransformer, WeightedOHE
from .wpca import WPCA
