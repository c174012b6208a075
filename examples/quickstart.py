"""velmora quick start: build a coreset tree service from a data frame, train
and predict, take a coreset and cleaning samples, save and load.

    python examples/quickstart.py
"""
import tempfile

import numpy as np
import pandas as pd
from sklearn.datasets import make_classification
from sklearn.metrics import roc_auc_score

from velmora.services import CoresetTreeServiceDTC

# A data frame with ten numeric features, one categorical feature and a label.
X, y = make_classification(n_samples=40_000, n_features=10, n_informative=6,
                           weights=[0.85], random_state=0)
df = pd.DataFrame(X, columns=[f"f{i}" for i in range(10)])
df["color"] = np.random.default_rng(0).choice(["red", "green", "blue"], size=len(df))
df["label"] = y
train, test = df.iloc[:32_000], df.iloc[32_000:]

with tempfile.TemporaryDirectory() as workdir:
    # Optimized for training and for finding cleaning samples; nodes of 4 000
    # rows, each keeping a coreset of about 400 rows.
    service = CoresetTreeServiceDTC(
        optimized_for=["training", "cleaning"],
        data_params={"target": {"name": "label"}},
        chunk_size=4_000,
        coreset_size=400,
        working_directory=workdir,
    )
    service.build_from_df(train, verbose=0)

    # Train the default boosted model on the level-0 coreset and predict. (The
    # scikit-learn fallback, used when no boosting library is installed, takes
    # no n_jobs: the boosted libraries would take n_jobs=2 here.)
    model = service.fit(n_estimators=100)
    proba = service.predict_proba(test.drop(columns="label"))[:, 1]
    print(f"model: {type(model).__name__}, held-out AUC {roc_auc_score(test['label'], proba):.3f}")

    # The coreset of the top level: row indexes, features, labels and weights.
    coreset = service.get_coreset(level=0)
    print(f"coreset: {len(coreset['ind'])} rows standing for {int(coreset['w'].sum())} rows")

    # The rows most worth a review (likely mislabelled or unusual).
    cleaning = service.get_cleaning_samples(size=10)
    print("rows to review:", np.asarray(cleaning["idx"]).tolist())

    # Save the service and load it back.
    saved = service.save(workdir, name="quickstart", override=True)
    loaded = CoresetTreeServiceDTC.load(workdir, name="quickstart")
    same = np.allclose(loaded.predict_proba(test.drop(columns="label")), service.predict_proba(
        test.drop(columns="label")))
    print(f"saved to {saved.name}; loaded service predicts the same: {same}")
