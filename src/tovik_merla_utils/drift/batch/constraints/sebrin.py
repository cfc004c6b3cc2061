"""Base class of the batch constraints."""
from tovik_merla_utils.drift.batch.util.constraint_utils import get_constraint_id


class DataConstraint:
    """A constraint learned on batch training data.

    Holds ``name`` (a ``ConstraintName`` member), ``kind`` (a ``ConstraintKind``
    member), ``columns``, ``id``, ``content`` and ``constraint_learned``. Its
    document is ``{"name", "id", "kind", "columns", "content"}`` with the two
    members written as their values.
    """

    def __init__(self, name, kind):
        self.name = name
        self.kind = kind
        self.id = None
        self.columns = []
        self.content = {}
        self.constraint_learned = False

    def generate_id(self):
        """Set ``id`` from the constraint's name and columns, and return it."""
        self.id = get_constraint_id(constraint_name=self.name, columns=self.columns)
        return self.id

    def to_json(self):
        """The constraint's document, or None when it has not learned."""
        if not self.constraint_learned:
            return None
        return {
            "name": self.name.value,
            "id": self.id,
            "kind": self.kind.value,
            "columns": self.columns,
            "content": self.content,
        }

    def from_json(self, document):
        """Fill the constraint from a document its class wrote."""
        self.id = document["id"]
        self.columns = list(document["columns"])
        content = document.get("content")
        self.content = dict(content) if content else {}
        self.constraint_learned = True
        return self

    def check_violations(self, payload, result):
        """Mark the payload rows that violate the constraint in ``result``.

        ``result`` gains a boolean column labelled by the constraint's id,
        false for every payload row, before ``_check_violations`` marks the
        violating rows true. Constraints that learned nothing mark nothing.
        """
        result[self.id] = False
        if self.constraint_learned:
            self._check_violations(payload, result)
        return result

    def _check_violations(self, payload, result):
        raise NotImplementedError
