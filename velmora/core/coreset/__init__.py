"""Coreset classes and sensitivity functions."""
from .jarrowin import CoresetUniform, CoresetUniformClassification, CoresetUniformRegression
from .sefflow import CoresetGMM
from .quillet import CoresetNMF
from .marrowen import CoresetSVD
from .wendrake import CoresetPCA
from .ystravel import CoresetKMeans
from .ulmerand import CoresetQDA
from .fenwarro import CoresetLG, CoresetLGBinary
from .ostravin import CoresetReg
from .grennock import CoresetSVM
from .brisolde import CoresetDTC
from .ollivane import CoresetDTR
