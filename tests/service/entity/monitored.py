"""A scikit-learn classifier seen through the scoring-function contract, as the
drift detection model's tests hand it to `generate`."""


class Monitored:
    """A scikit-learn classifier seen through the scoring-function contract."""

    def __init__(self, model, columns, transform=None):
        self.model = model
        self.columns = columns
        self.transform = transform or (lambda labels: labels)
        self.batches = []

    def __call__(self, batch):
        self.batches.append(batch.copy())
        x = batch[self.columns]
        return self.model.predict_proba(x), self.transform(self.model.predict(x))
