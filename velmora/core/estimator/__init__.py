"""Sensitivity estimators for rows that arrive after a coreset was built."""
from .lightweight import SensitivityEstimatorLightweight
from .unified import SensitivityEstimatorUnified
