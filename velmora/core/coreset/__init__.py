"""Coreset classes and sensitivity functions."""
