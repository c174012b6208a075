"""Weighted estimators and encoders."""
