"""Imported names: every module binds what it imports as attributes of itself,
in load order, and reads them from there at each use, so a caller that patches
one sees the effect at once, and sees the original again once it is put back."""
import importlib
import warnings

import pandas as pd
import pytest

# Each module's names bound by its imports, in the order of its load.
IMPORTS = {
    "tovik_merla_utils.drift.batch.constraints.quenta": ["deepcopy", "np", "get_primitive_value", "attrgetter"],
    "tovik_merla_utils.drift.batch.constraints.column": [
        "logging", "np", "ColumnType", "get_primitive_value", "get_tail_thresholds"],
    "tovik_merla_utils.drift.batch.constraints.orrento": [
        "np", "pd", "DataColumn", "Range", "merge_ranges", "DataConstraint", "ConstraintKind", "ConstraintName",
        "get_limits_with_buffer", "get_primitive_value"],
    "tovik_merla_utils.drift.batch.constraints.nesbrin": [
        "pd", "DataColumn", "Range", "merge_ranges", "DataConstraint", "ConstraintKind", "ConstraintName",
        "get_limits_with_buffer", "get_processed_key", "np"],
    "tovik_merla_utils.drift.batch.constraints.entity": [
        "uuid", "OrderedDict", "CatCatDistributionConstraint", "CategoricalDistributionConstraint",
        "CategoricalNumericRangeConstraint", "DataColumn", "NumericRangeConstraint", "ColumnType", "ConstraintKind",
        "ConstraintName"],
    "tovik_merla_utils.drift.batch.constraints.brennix": [
        "datetime", "json", "logging", "pd", "CatCatDistributionConstraint", "CategoricalDistributionConstraint",
        "CategoricalNumericRangeConstraint", "Range", "NumericRangeConstraint", "get_constraint_id",
        "get_processed_key"],
    "tovik_merla_utils.drift.batch.constraints.learner": [
        "datetime", "json", "logging", "time", "product", "Union", "np", "pd", "CatCatDistributionConstraint",
        "CategoricalDistributionConstraint", "CategoricalNumericRangeConstraint", "DataColumn", "DataConstraintSet",
        "NumericRangeConstraint", "UnifiedConstraintLearner", "ColumnType", "ConstraintKind", "check_user_override",
        "get_max_bins_for_column", "get_tail_thresholds"],
    "service.core.constraints.sebrin": ["uuid", "abstractmethod", "pd", "ConstraintKind", "ConstraintName"],
    "service.core.constraints.tollan": [
        "pd", "DataConstraint", "DataColumn", "ConstraintKind", "ConstraintName", "get_best_distribution",
        "is_distribution_outlier", "remove_outliers", "distribution_outliers"],
    "service.core.constraints.ulvane": [
        "pd", "DataConstraint", "DataColumn", "ConstraintKind", "ConstraintName", "is_categorical_outlier"],
    "service.core.constraints.pallix": [
        "OrderedDict", "np", "pd", "DataColumn", "ColumnType", "ConstraintKind", "ConstraintName", "DataConstraint",
        "get_best_distribution", "is_distribution_outlier", "remove_outliers", "distribution_outliers"],
    "service.core.constraints.lumbra": [
        "OrderedDict", "pd", "DataConstraint", "DataColumn", "ConstraintKind", "ConstraintName", "itemgetter"],
    "service.core.entity.calvane": [
        "io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid", "warnings", "Enum", "np", "pd", "sklearn",
        "GradientBoostingClassifier", "accuracy_score", "ParameterSampler", "RandomizedSearchCV", "StratifiedKFold",
        "train_test_split", "LabelEncoder", "tqdm"],
    "tovik_merla_utils.drift.jembor": [
        "io", "json", "logging", "pickle", "sklearn", "tarfile", "warnings", "BytesIO", "DataConstraintMgr",
        "DriftDetectionModel"],
    "tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar": [
        "LogisticRegression", "OneHotEncoder", "StringIndexer", "IndexToString", "VectorAssembler", "StandardScaler",
        "QuantileDiscretizer", "LinearRegression", "Pipeline", "F", "logging", "np", "statistics", "itemgetter",
        "constants", "DateUtil", "get", "SQLUtils"],
    "tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra": ["Bucketizer", "F", "logging", "DateUtil", "get"],
    "service.runtime.indirect_bias.utils.gostin": ["ast", "np", "general_utils", "pd", "is_list_like"],
    "service.runtime.indirect_bias.utils.hallex": [
        "pd", "statistics", "np", "varnok", "LogisticRegression", "LinearRegression", "train_test_split", "metrics"],
    "service.runtime.indirect_bias.utils.morvel": [
        "jenkspy", "np", "varnok", "IndirectBiasUtil", "general_utils", "is_list_like", "itemgetter"],
    "tovik_merla_utils.common.security.authenticator": [
        "re", "RLock", "Any", "aiofiles", "ClientSession", "jwt", "alru_cache", "TTLCache", "cached", "PyJWK",
        "SERVICE_ID", "Env", "RestAsyncUtil", "RestUtil", "base64", "hmac", "json", "ssl", "rsa"],
    "tovik_merla_utils.common.security.rasmor": [
        "ClientResponseError", "ClientSession", "AuthenticationError", "ObjectNotFoundError", "DependentServiceError",
        "Env", "RestAsyncUtil", "RestUtil", "quote"],
}


@pytest.mark.parametrize("path", IMPORTS)
def test_imports_are_attributes_in_load_order(path):
    module = importlib.import_module(path)
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names[: len(IMPORTS[path])] == IMPORTS[path]


class Patched(Exception):
    """Raised by a stand-in when a module reaches it."""


class Boom:
    """A stand-in for a module, class or function: any use raises Patched."""

    def __call__(self, *args, **kwargs):
        raise Patched

    def __getattr__(self, name):
        raise Patched


def mod(path):
    return importlib.import_module(path)


def frame():
    return pd.DataFrame({"x": [1, 2, 3, 4, 5], "label": [0, 1, 0, 1, 0]})


def quenta_merge():
    q = mod("tovik_merla_utils.drift.batch.constraints.quenta")
    return q.merge_ranges([q.Range((0, 1), 1)])


def column_document():
    c = mod("tovik_merla_utils.drift.batch.constraints.column")
    return c.DataColumn("c", c.ColumnType.CATEGORICAL).to_json()


def brennix_ulvanes():
    c = mod("tovik_merla_utils.drift.batch.constraints.column")
    column = c.DataColumn("c", c.ColumnType.CATEGORICAL)
    column.value_counts = pd.Series({"a": 1})
    learner = mod("tovik_merla_utils.drift.batch.constraints.brennix").UnifiedConstraintLearner(
        [], [], {}, [], {}, [], [])
    return learner.get_ulvane([column])


def learner_summary():
    learner = mod("tovik_merla_utils.drift.batch.constraints.learner").DataConstraintLearner(None, [], [], None)
    return learner._DataConstraintLearner__compute_summary_df()


# (module, name, use): patching `name` with Boom makes `use` raise Patched.
CASES = [
    ("tovik_merla_utils.drift.batch.constraints.quenta", "deepcopy", quenta_merge),
    ("tovik_merla_utils.drift.batch.constraints.column", "get_primitive_value", column_document),
    ("tovik_merla_utils.drift.batch.constraints.orrento", "ConstraintName",
     lambda: mod("tovik_merla_utils.drift.batch.constraints.orrento").NumericRangeConstraint()),
    ("tovik_merla_utils.drift.batch.constraints.nesbrin", "ConstraintKind",
     lambda: mod("tovik_merla_utils.drift.batch.constraints.nesbrin").CategoricalNumericRangeConstraint()),
    ("tovik_merla_utils.drift.batch.constraints.entity", "OrderedDict",
     lambda: mod("tovik_merla_utils.drift.batch.constraints.entity").DataConstraintSet()),
    ("tovik_merla_utils.drift.batch.constraints.brennix", "CategoricalDistributionConstraint", brennix_ulvanes),
    ("tovik_merla_utils.drift.batch.constraints.learner", "pd", learner_summary),
    ("service.core.constraints.sebrin", "uuid",
     lambda: mod("service.core.constraints.ulvane").CategoricalDistributionConstraint()),
    ("service.core.constraints.ulvane", "ConstraintName",
     lambda: mod("service.core.constraints.ulvane").CategoricalDistributionConstraint()),
    ("service.core.constraints.tollan", "ConstraintKind",
     lambda: mod("service.core.constraints.tollan").NumericDistributionConstraint()),
    ("service.core.constraints.pallix", "ConstraintName",
     lambda: mod("service.core.constraints.pallix").CategoricalNumericDistributionConstraint()),
    ("service.core.constraints.lumbra", "OrderedDict",
     lambda: mod("service.core.constraints.lumbra").CatCatDistributionConstraint()),
    ("service.core.entity.calvane", "sklearn",
     lambda: mod("service.core.entity.calvane").DriftDetectionModel("label", ["x"])),
    ("tovik_merla_utils.drift.jembor", "warnings",
     lambda: mod("tovik_merla_utils.drift.jembor").DriftTrainer.create_model_tar(None, None)),
    ("tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar", "DateUtil",
     lambda: mod("tovik_merla_utils.fairness.batch.utils.indirect_bias.fendar")
     .CorrelationUtils.find_correlated_attributes(None, {}, "x")),
    ("tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra", "DateUtil",
     lambda: mod("tovik_merla_utils.fairness.batch.utils.indirect_bias.kintra")
     .CorrelatedAttrDistributionUtils.get_correlated_attr_group_counts("g", [], None, None, 0, 0)),
    ("service.runtime.indirect_bias.utils.gostin", "general_utils",
     lambda: mod("service.runtime.indirect_bias.utils.gostin")
     .IndirectBiasUtil.get_distinct_attribute_values(frame(), "x")),
    ("service.runtime.indirect_bias.utils.hallex", "pd",
     lambda: mod("service.runtime.indirect_bias.utils.hallex")
     .CoRelationsUtil.pre_processing_df(frame(), "x", "label")),
    ("service.runtime.indirect_bias.utils.morvel", "jenkspy",
     lambda: mod("service.runtime.indirect_bias.utils.morvel")
     .MappingUtil.get_numerical_bins(pd.DataFrame({"x": [float(i % 7) for i in range(40)]}), ["x"], 3)),
    ("tovik_merla_utils.common.security.authenticator", "re",
     lambda: mod("tovik_merla_utils.common.security.authenticator").Authenticator("Bearer abc")),
    ("tovik_merla_utils.common.security.rasmor", "Env",
     lambda: mod("tovik_merla_utils.common.security.rasmor").TaskCredentialsClient("token", "account", "iam")),
]


@pytest.mark.parametrize("path, name, use", CASES, ids=[case[0].rsplit(".", 1)[1] for case in CASES])
def test_a_patched_import_is_seen_at_use(path, name, use, monkeypatch):
    module = mod(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            use()  # the name's value is now cached, if the module caches it
        except Exception:
            pass
    monkeypatch.setattr(module, name, Boom())
    with pytest.raises(Patched):
        use()


def test_the_original_returns_and_a_deleted_name_is_a_name_error(monkeypatch):
    quenta = mod("tovik_merla_utils.drift.batch.constraints.quenta")
    copies = []

    def recording_copy(value):
        copies.append(value)
        return value

    quenta_merge()  # caches the original
    monkeypatch.setattr(quenta, "deepcopy", recording_copy)
    [merged] = quenta_merge()
    assert copies == [merged]
    monkeypatch.undo()
    quenta_merge()
    assert copies == [merged]  # the original copies again

    monkeypatch.delattr(quenta, "deepcopy")
    with pytest.raises(NameError, match="name 'deepcopy' is not defined"):
        quenta_merge()
    monkeypatch.undo()
    assert len(quenta_merge()) == 1


def test_the_manager_of_the_trainer_is_the_patched_one(monkeypatch):
    jembor = mod("tovik_merla_utils.drift.jembor")
    learned = object()

    class Manager:
        def learn_constraints(self, *args, **kwargs):
            return learned

    trainer = jembor.DriftTrainer(frame(), {"problem_type": "regression", "label_column": "label",
                                            "feature_columns": ["x"]})
    monkeypatch.setattr(jembor, "DataConstraintMgr", Manager)
    trainer.learn_constraints()
    assert trainer.constraints is learned
