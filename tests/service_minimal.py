"""A minimal concrete tree service (logistic regression on a classification
coreset tree) for the end-to-end service tests; the subprocess test imports it
by this module name."""
from sklearn.linear_model import LogisticRegression

from velmora.core.coreset.fenwarro import CoresetLG
from velmora.services.common import CoresetParamsLG
from velmora.services.coreset_tree._base import CoresetTreeService


class MinimalTreeService(CoresetTreeService):
    _is_supervised = True
    _is_classification = True
    _coreset_cls = CoresetLG
    _coreset_params_cls = CoresetParamsLG
    model_cls = LogisticRegression
