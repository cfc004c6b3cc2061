import json
import uuid
from collections import OrderedDict

import pytest

from tovik_merla_utils.drift.batch.constraints.column import DataColumn
from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet
from tovik_merla_utils.drift.batch.constraints.lumbra import CatCatDistributionConstraint
from tovik_merla_utils.drift.batch.constraints.nesbrin import CategoricalNumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.orrento import NumericRangeConstraint
from tovik_merla_utils.drift.batch.constraints.ulvane import CategoricalDistributionConstraint
from tovik_merla_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName


def numeric(column="age", ranges=None):
    c = NumericRangeConstraint()
    c.columns = [column]
    c.generate_id()
    c.content["ranges"] = ranges or {0: 10, 10: 5}
    c.constraint_learned = True
    return c


def catnum(source="City", target="Age"):
    c = CategoricalNumericRangeConstraint()
    c.source_column, c.target_column, c.columns = source, target, [source, target]
    c.generate_id()
    c.content = {"source_column": source, "target_column": target,
                 "ranges": {"x": [{"min": 0, "max": 10, "count": 3}]}}
    c.constraint_learned = True
    return c


def categorical(column="city"):
    c = CategoricalDistributionConstraint()
    c.columns = [column]
    c.generate_id()
    c.content["frequency_distribution"] = {"x": 3, "y": 4}
    c.constraint_learned = True
    return c


def catcat(source="city", target="kind"):
    c = CatCatDistributionConstraint()
    c.source_column, c.target_column = source, target
    c.columns = [source, target]
    c.generate_id()
    c.content.update(source_column=source, target_column=target,
                     rare_combinations=[{"source_value": "x", "target_values": ["q"]}])
    c.constraint_learned = True
    return c


def full_set():
    s = DataConstraintSet()
    for name, dtype in [("city", ColumnType.CATEGORICAL), ("kind", ColumnType.CATEGORICAL)]:
        col = DataColumn(name, dtype)
        col.approx_count_distinct = 3
        s.add_cl(col)
    age = DataColumn("age", ColumnType.NUMERIC_CONTINUOUS)
    age.skip_learning, age.skip_learning_reason = True, "too many distinct values"
    s.add_cl(age)
    for c in (categorical(), numeric(), catnum("city", "age"), catcat()):
        s.add_ctr(c)
    s.user_inputs = {"enable_two_col_learner": True, "tail_discard_threshold": 0.01, "user_overrides": []}
    return s


class TestBuilding:
    def test_new_set(self):
        s, t = DataConstraintSet(), DataConstraintSet()
        assert type(s.id) is uuid.UUID and s.id.version == 4 and s.id != t.id
        assert type(s.columns) is OrderedDict and type(s.constraints) is OrderedDict
        assert s.summary_stats is None and s.user_inputs == {} and s.version == "0.02_batch"
        doc = s.to_json()
        assert list(doc) == ["id", "version", "columns", "constraints", "user_inputs"]
        assert doc == {"id": str(s.id), "version": "0.02_batch", "columns": [], "constraints": [], "user_inputs": {}}
        assert len(doc["id"]) == 36

    @pytest.mark.parametrize("learned", [False, None, 0])
    def test_unlearned_constraints_are_not_added(self, learned):
        s = DataConstraintSet()
        c = numeric()
        c.constraint_learned = learned
        assert s.add_ctr(c) is None
        assert s.constraints == {} and s.to_json()["constraints"] == []

    def test_same_key_replaces_in_place(self):
        s = DataConstraintSet()
        first, other, second = numeric("a"), numeric("b"), numeric("a")
        for c in (first, other, second):
            s.add_ctr(c)
        assert list(s.constraints.values()) == [second, other]
        cols = [DataColumn("a", ColumnType.CATEGORICAL), DataColumn("b", ColumnType.CATEGORICAL),
                DataColumn("a", ColumnType.NUMERIC_DISCRETE)]
        for col in cols:
            s.add_cl(col)
        assert list(s.columns.values()) == [cols[2], cols[1]]

    def test_deleting(self):
        s = full_set()
        ids, names = list(s.constraints), list(s.columns)
        s.del_ctr(id=ids[1])
        s.del_cl("kind")
        assert list(s.constraints) == [ids[0]] + ids[2:] and list(s.columns) == ["city", "age"]
        for delete, key in ((s.del_ctr, "nope"), (s.del_cl, "nope")):
            with pytest.raises(KeyError, match="nope"):
                delete(key)
        assert len(s.constraints) == 3 and len(s.columns) == 2


class TestQueries:
    def test_kind_and_name_queries(self):
        s = full_set()
        cats, nums, catnums, catcats = s.constraints.values()
        assert list(s.single_column_constraints().values()) == [cats, nums]
        assert list(s.two_column_constraints().values()) == [catnums, catcats]
        assert list(s.get_ulvanes().values()) == [cats]
        assert list(s.get_orrentos().values()) == [nums]
        assert list(s.get_nesbrins().values()) == [catnums]
        assert list(s.get_lumbras().values()) == [catcats]
        found = s.get_orrentos()
        assert type(found) is dict
        found.clear()
        assert len(s.get_orrentos()) == 1

    def test_members_are_compared_by_identity(self):
        s = DataConstraintSet()
        c = numeric()
        c.kind, c.name = "single_column", "numeric_range_constraint"  # values, not members
        s.add_ctr(c)
        assert s.single_column_constraints() == {} and s.get_orrentos() == {}

    def test_constraints_for_column(self):
        s = DataConstraintSet()
        single, pair = numeric("age"), catnum("City", "aGe")
        s.add_ctr(single)
        s.add_ctr(pair)
        assert list(s.get_constraints_for_column("AGE").values()) == [single, pair]
        assert list(s.get_constraints_for_column("city")) == [pair.id]
        assert s.get_constraints_for_column("age ") == {}
        s.add_ctr(numeric("straße"))
        assert s.get_constraints_for_column("STRASSE") == {}
        assert len(s.get_constraints_for_column("STRAßE")) == 1
        with pytest.raises(AttributeError):
            s.get_constraints_for_column(1)
        assert DataConstraintSet().get_constraints_for_column(1) == {}

    def test_constraints_for_name(self):
        s = full_set()
        assert s.get_constraints_for_name(ConstraintName.ORRENTO) == s.get_orrentos()
        assert list(s.get_constraints_for_name(name=ConstraintName.CAT_NUM_RANGE_CONSTRAINT)) == list(s.get_nesbrins())
        assert s.get_constraints_for_name(ConstraintKind.SINGLE_COLUMN) is None
        assert s.get_constraints_for_name("numeric_range_constraint") is None
        assert DataConstraintSet().get_constraints_for_name(ConstraintName.ORRENTO) == {}

    def test_subclass_queries_are_used(self):
        class Custom(DataConstraintSet):
            def get_orrentos(self):
                return "custom"

        assert Custom().get_constraints_for_name(ConstraintName.ORRENTO) == "custom"


class TestDocument:
    def test_round_trip_of_every_kind(self):
        s = full_set()
        doc = s.to_json()
        assert doc["user_inputs"] is s.user_inputs and s.to_json()["user_inputs"] is s.user_inputs
        assert [d["name"] for d in doc["constraints"]] == [
            "categorical_distribution_constraint", "numeric_range_constraint", "catnum_range_constraint",
            "catcat_distribution_constraint"]
        text = json.dumps(doc)
        back = DataConstraintSet()
        assert back.from_json(json.loads(text)) is None
        assert json.dumps(back.to_json()) == text
        assert [type(c) for c in back.constraints.values()] == [
            CategoricalDistributionConstraint, NumericRangeConstraint, CategoricalNumericRangeConstraint,
            CatCatDistributionConstraint]
        assert list(back.constraints) == list(s.constraints) and list(back.columns) == ["city", "kind", "age"]
        assert back.id == str(s.id) and back.columns["age"].dtype is ColumnType.NUMERIC_CONTINUOUS

    def test_constraints_without_a_document_are_left_out(self):
        s = DataConstraintSet()
        c = numeric()
        c.to_json = lambda: None
        s.add_ctr(c)
        s.add_cl(DataColumn("a", ColumnType.CATEGORICAL))
        doc = s.to_json()
        assert doc["constraints"] == [] and len(doc["columns"]) == 1

    @pytest.mark.parametrize("doc, shown", [({"version": "1.0"}, "1.0"), ({}, "None")])
    def test_unsupported_version(self, doc, shown):
        s = full_set()
        before = s.to_json()
        with pytest.raises(Exception) as e:
            s.from_json(doc)
        assert type(e.value) is Exception
        assert str(e.value) == f"This version of constraints json - {shown} - is not supported."
        assert s.to_json() == before

    def test_version_that_is_not_text(self):
        s = DataConstraintSet()
        with pytest.raises(AttributeError):
            s.from_json({"version": 2})
        with pytest.raises(AttributeError):
            s.from_json([("version", "0.02_batch")])

    def test_older_version_and_missing_entries(self):
        s = DataConstraintSet()
        s.from_json({"version": "0.01_batch"})
        assert (s.id, s.version, s.user_inputs) == (None, "0.01_batch", {})
        doc = s.to_json()
        assert doc["id"] == "None" and doc["version"] == "0.01_batch"

    def test_reading_into_a_filled_set_adds_and_replaces(self):
        s = full_set()
        kept = list(s.constraints)
        extra = numeric("zeta")
        doc = {"version": "0.02_batch", "id": "x", "constraints": [numeric().to_json(), extra.to_json()],
               "columns": [DataColumn("new", ColumnType.CATEGORICAL).to_json()]}
        s.from_json(doc)
        assert list(s.constraints) == kept + [extra.id] and list(s.columns) == ["city", "kind", "age", "new"]
        assert type(s.constraints[kept[1]]) is NumericRangeConstraint and s.id == "x"

    @pytest.mark.parametrize("bad", [
        {"constraints": [{"name": "no such constraint"}]},
        {"constraints": [{}]},
        {"columns": [{"name": "c", "dtype": "nope"}]},
        {"columns": [{"dtype": "categorical"}]},
        {"constraints": [{"name": "numeric_range_constraint", "id": "i"}]},  # no "columns"
        {"constraints": [dict(numeric().to_json(), id=["unhashable"])]},
    ])
    def test_a_failed_read_leaves_the_set_as_it_was(self, bad):
        s = full_set()
        before, columns, constraints = s.to_json(), s.columns, s.constraints
        doc = {"version": "0.02_batch", "id": "other", "user_inputs": {"x": 1},
               "columns": [DataColumn("new", ColumnType.CATEGORICAL).to_json()],
               "constraints": [numeric("new").to_json()]}
        for key, value in bad.items():
            doc[key] = doc[key] + value
        with pytest.raises((ValueError, TypeError, KeyError)):
            s.from_json(doc)
        assert s.to_json() == before
        assert s.columns is columns and s.constraints is constraints


def test_a_kind_without_a_class_is_skipped_with_a_warning(monkeypatch, caplog):
    # Every member of ConstraintName has its class; a name this reader knows
    # but has no class for (a kind added without its branch) stands in here.
    import tovik_merla_utils.drift.batch.constraints.entity as entity
    from enum import Enum
    names = {m.name: m.value for m in ConstraintName}
    monkeypatch.setattr(entity, "ConstraintName", Enum("ConstraintName", dict(names, SHINY="shiny_constraint")))
    s = full_set()
    doc = s.to_json()
    doc["constraints"].insert(1, {"name": "shiny_constraint", "id": "shiny-1", "columns": ["age"]})
    back = DataConstraintSet()
    with caplog.at_level("WARNING", logger=entity.__name__):
        back.from_json(doc)
    assert list(back.constraints) == list(s.constraints)
    [record] = [r for r in caplog.records if r.name == entity.__name__]
    assert record.levelname == "WARNING"
    assert "'shiny-1'" in record.getMessage() and "SHINY" in record.getMessage()
