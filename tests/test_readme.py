"""Every ```python block of README.md runs here, in order, as a user who copies
it would run it: in a namespace that holds only the names the block uses but
does not define (small frames, a model, tokens), or the names of the block it
continues. A `# ...` comment right under a `print(...)` is the output the
README promises, and is compared with what the block printed. After each block
the test checks what the text around it promises.

A block this module has no entry for fails: add its fixtures to BLOCKS."""
import ast
import asyncio
import contextlib
import inspect
import io
import json
import os
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from loopback import Server

README = Path(__file__).resolve().parents[1] / "README.md"
PYTHON = {"python", "python3", "py"}


def readme_blocks():
    """{id: (first line number, code)} of README.md's Python blocks, in order. The id is
    the nearest heading above, with " #2", " #3"... for further blocks under it."""
    blocks, heading, seen, fence, code, start = {}, None, {}, None, [], 0
    for number, line in enumerate(README.read_text(encoding="utf-8").splitlines(), 1):
        if fence is None and line.startswith("```"):
            fence, code, start = line[3:].strip().lower(), [], number + 1
        elif fence is None and line.startswith("#"):
            heading = line.lstrip("#").strip()
        elif fence is not None and line.startswith("```"):
            if fence in PYTHON:
                seen[heading] = seen.get(heading, 0) + 1
                name = heading if seen[heading] == 1 else f"{heading} #{seen[heading]}"
                blocks[name] = (start, "\n".join(code) + "\n")
            fence = None
        elif fence is not None:
            code.append(line)
    assert fence is None, "README.md has an unclosed ``` block"
    return blocks


def promised_output(code):
    """The `# ...` comment lines right under each top-level `print(...)` line."""
    lines, promised = code.splitlines(), []
    for i, line in enumerate(lines):
        if line.startswith("print("):
            for comment in lines[i + 1:]:
                if not comment.startswith("# "):
                    break
                promised.append(comment[2:])
    return promised


# ---------------------------------------------------------------- fixtures of the blocks


def batch_payload():
    """Row 0 is a training row; row 1 is the same but ten times older than anyone."""
    return pd.DataFrame({"age": [30, 500], "amount": [1050.0, 1050.0], "region": ["south", "south"]})


def batch_frame(spark):
    rows = [(20 + i % 40, float(100 * (i % 17) + 50), ("north", "south", "east")[i % 3]) for i in range(60)]
    return spark.createDataFrame(rows, "age bigint, amount double, region string")


def unified_inputs(spark):
    from tovik_merla_utils.drift.batch.constraints.column import DataColumn
    from tovik_merla_utils.drift.batch.util.constants import ColumnType

    rows = []
    for i in range(90):
        city = ("rome", "oslo", "lima")[i % 3]
        price = float(i % 40 if city == "rome" else 50 + i % 50)
        rows.append((city, 1 + i % 2, price, float(min(int(price // 20), 4))))
    return {
        "df": spark.createDataFrame(rows, "city string, size bigint, price double, price_buckets double"),
        "columns": ["city", "size", "price", "price_buckets"],
        "bucket_columns": ["price_buckets"],
        "buckets": {"price": [(float(lo), float(lo + 20)) for lo in range(0, 100, 20)]},
        "categorical_columns": ["city", "size"],
        "categorical_categories": {"city": ["rome", "oslo", "lima"], "size": [1, 2]},
        "continuous_datacolumns": [DataColumn("price", ColumnType.NUMERIC_CONTINUOUS)],
        "catcat_pairs": [("city", "size")],
    }


def service_inputs():
    rng = np.random.default_rng(3)
    region = rng.choice(["north", "south", "east"], 300)
    amount = np.where(region == "north", rng.normal(2000, 100, 300), rng.normal(6000, 300, 300)).round(2)
    payload = pd.DataFrame({"scoring_id": ["s1", "s2"], "region": ["south", "north"], "amount": [6000.0, 90000.0]})
    return {"train_df": pd.DataFrame({"region": region, "amount": amount}), "features": ["region", "amount"],
            "payload": payload}


def model_inputs():
    from sklearn.datasets import load_breast_cancer
    from sklearn.linear_model import LogisticRegression

    data = load_breast_cancer(as_frame=True)
    cols = ["mean radius", "mean texture", "mean smoothness"]
    train_df = data.frame[cols].iloc[::3].reset_index(drop=True)  # every third row keeps the fits quick
    train_df["colour"] = np.where(train_df["mean texture"] > 19, "red", "blue")
    train_df["label"] = data.target.iloc[::3].to_numpy()
    clf = LogisticRegression(max_iter=1000).fit(train_df[cols], train_df["label"])
    return {"train_df": train_df, "features": cols + ["colour"], "clf": clf, "cols": cols}


def census_rows():
    """Rows where sex follows relationship, and age and hours do not."""
    rows = []
    for i in range(120):
        relationship = "Not-in-family" if i % 10 == 9 else ("Husband", "Wife")[i % 2]
        sex = {"Husband": "Male", "Wife": "Female"}.get(relationship, ("Male", "Female")[i % 20 == 9])
        rows.append((20 + (i * 7) % 45, 30 + (i * 13) % 29, sex, relationship))
    return rows


def applications():
    rng = np.random.default_rng(11)
    sex = rng.choice(["male", "female"], 400, p=[0.6, 0.4])
    occupation = np.where(sex == "female", rng.choice(["nurse", "clerk"], 400, p=[0.8, 0.2]),
                          rng.choice(["driver", "clerk"], 400, p=[0.8, 0.2]))
    hours = np.where(sex == "female", rng.normal(30, 3, 400), rng.normal(44, 3, 400)).round().astype(np.int64)
    approved = np.where(rng.random(400) < np.where(hours > 38, 0.8, 0.5), "yes", "no")
    return pd.DataFrame({"sex": sex, "occupation": occupation, "hours": hours, "approved": approved})


class IdentityService:
    """A key service and a gateway on 127.0.0.1: the JSON Web Key set of a key made
    here, and the task credentials of one account."""

    def __init__(self):
        import jwt
        from cryptography.hazmat.primitives.asymmetric import rsa

        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        jwk = jwt.algorithms.RSAAlgorithm.to_jwk(self.key.public_key(), as_dict=True)
        jwk.update(kid="readme", alg="RS256", use="sig")
        self.server = Server()
        self.server.serve("/identity/keys", {"keys": [jwk]})
        self.server.serve("/quillon/v2/credentials/account-1?iam_id=iam-1", {"api_key": "api-key-1"})
        self.base = self.server.base

    def token(self):
        import jwt

        now = int(time.time())
        return jwt.encode({"sub": "user-1", "iam_id": "iam-1", "iat": now, "exp": now + 600}, self.key,
                          algorithm="RS256", headers={"kid": "readme"})

    def close(self):
        self.server.close()


@pytest.fixture
def identity_service(monkeypatch):
    service = IdentityService()
    for var in ("ENABLE_QVN", "QVN_IAM_PUBLIC_KEYS_URL", "HTTP_FETCH_DEADLINE", "http_proxy", "https_proxy",
                "HTTP_PROXY", "HTTPS_PROXY"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("CLOUD_IAM_PUBLIC_KEYS_URL", service.base + "/identity/keys")
    monkeypatch.setenv("GATEWAY_URL", service.base)
    yield service
    service.close()


# ---------------------------------------------------------------- what each block is given and promises
#
# Each entry: given(request) -> the names the block uses but does not define;
# `after` names the block whose namespace it continues; check(namespace, out)
# runs on the namespace after the block, with what the block printed.


def check_learned_set(ns, out):
    from tovik_merla_utils.drift.batch.constraints.entity import DataConstraintSet

    assert "Data Drift: Summary Stats Calculated" in out and "Computing stats for column: age" in out
    names = {c.name.value for c in ns["ctrset"].constraints.values()}
    assert {"numeric_range_constraint", "categorical_distribution_constraint"} <= names, names
    text = json.dumps(ns["document"], allow_nan=False)
    again = DataConstraintSet()
    again.from_json(json.loads(text))  # what the comment says reads the document back
    assert list(again.constraints) == list(ns["ctrset"].constraints)


def check_batch_payload(ns, out):
    result = ns["result"]
    assert list(result.columns) == list(ns["loaded"].constraints)
    assert not result.loc[0].any() and result.loc[1].any(), result


def check_unified(ns, out):
    names = [c.name.value for c in ns["constraints"]]
    assert sorted(names) == ["catnum_range_constraint"] * 2 + ["numeric_range_constraint"], names


def check_service(ns, out):
    json.dumps(ns["document"], allow_nan=False)
    records, result = ns["records"], ns["result"]
    assert records and set(records) <= set(result.columns)
    for record in records.values():
        assert set(record) == {"name", "code", "parameters", "columns", "message"}
    assert (result[list(records)] == 1).any(axis=1).tolist() == [False, True]  # the large amount
    learned = pd.DataFrame({"scoring_id": ns["payload"]["scoring_id"]})
    assert ns["constraints"].check_violations(ns["payload"], learned) == records  # the read-back set checks alike
    pd.testing.assert_frame_equal(learned[result.columns], result)


def check_model(ns, out):
    model = ns["model"]
    assert out.splitlines()[-1] == f"{model.base_client_accuracy} {model.base_predicted_accuracy}"
    assert 0.5 < model.base_client_accuracy <= 1


def check_trainer(ns, out):
    with tarfile.open(fileobj=io.BytesIO(ns["archive"]), mode="r:gz") as tar:
        names = sorted(tar.getnames())
    assert names == ["calvane.pkl", "data_drift_constraints.json", "ddm_properties.json"]
    with tarfile.open(Path("calvane.tar.gz"), "r:gz") as tar:
        assert sorted(tar.getnames()) == names


def check_fairness_spark(ns, out):
    entry = ns["entry"]
    assert ns["names"] == ["relationship"], entry["correlated_attributes"]
    assert [m["feature_value"] for m in entry["correlated_minority"]] == ["Female"]


def check_fairness_pandas(ns, out):
    assert ns["names"] and set(ns["names"]) <= {"occupation", "hours"}
    assert ns["majority"] and ns["minority"]


def check_tokens(ns, out):
    assert ns["identity"]["sub"] == "user-1" and ns["api_key"] == "api-key-1"


def check_connect_client(ns, out):
    from sparkframes import is_connect

    assert is_connect(ns["spark"]) and ns["spark"].client.host == "localhost"


def spark(request):
    return request.getfixturevalue("spark")


def tokens_given(request):
    service = request.getfixturevalue("identity_service")
    token = service.token()
    return {"token": token, "header": "Bearer " + token, "account_id": "account-1", "iam_id": "iam-1"}


BLOCKS = {
    "Value ranges": dict(given=lambda r: {}),
    "Learning batch drift constraints on Spark": dict(given=lambda r: {"df": batch_frame(spark(r))},
                                                      check=check_learned_set),
    "Checking payloads with batch range constraints": dict(
        after="Learning batch drift constraints on Spark", given=lambda r: {"payload": batch_payload()},
        check=check_batch_payload),
    "Single-pass learning step": dict(given=lambda r: unified_inputs(spark(r)), check=check_unified),
    "Service-side drift constraints": dict(given=lambda r: service_inputs(), check=check_service),
    "Drift detection model": dict(given=lambda r: model_inputs(), check=check_model),
    "Drift trainer": dict(after="Drift detection model", given=lambda r: {}, check=check_trainer),
    "Indirect bias on Spark": dict(
        given=lambda r: {"df": spark(r).createDataFrame(census_rows(), "age int, hours int, sex string, "
                                                                      "relationship string")},
        check=check_fairness_spark),
    "Indirect bias on pandas": dict(
        given=lambda r: {"df": applications()}, check=check_fairness_pandas),
    "Authentication and task credentials": dict(given=tokens_given, check=check_tokens),
    # The test session's local Connect server listens where the block looks (the
    # default port): the block's builder hands back that session.
    "Running on a cluster": dict(given=lambda r: (spark(r), {})[1], check=check_connect_client),
}


@pytest.fixture(scope="module")
def finished():
    """Namespaces of the blocks run so far, by id: a block that continues another reuses it."""
    return {}


def run(block_id, request, finished):
    """Runs one block (and, first, the block it continues when that has not run yet); returns
    (namespace, printed text)."""
    entry = BLOCKS[block_id]
    if "after" in entry:
        if entry["after"] not in finished:
            run(entry["after"], request, finished)
        namespace = dict(finished[entry["after"]])
    else:
        namespace = {"__name__": "__readme__"}
    namespace.update(entry["given"](request))

    start, code = readme_blocks()[block_id]
    # Padded so that a traceback names the README's own line numbers.
    compiled = compile("\n" * (start - 1) + code, str(README), "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        if compiled.co_flags & inspect.CO_COROUTINE:  # top-level await, as a notebook runs it
            asyncio.run(_in_loop(compiled, namespace))
        else:
            exec(compiled, namespace)
    finished[block_id] = namespace
    return namespace, out.getvalue()


async def _in_loop(compiled, namespace):
    """Runs a block with top-level await in an event loop, `session` an open client session of it."""
    import aiohttp

    async with aiohttp.ClientSession() as session:
        namespace["session"] = session
        await eval(compiled, namespace)


# The blocks that train the drift detection model run where its version gate
# accepts the installed scikit-learn (the drift-model extra's); the one that
# calls rdd.mapPartitions, which the README says needs a classic session, runs
# on one.
DRIFT_MODEL_BLOCKS = ("Drift detection model", "Drift trainer")
CLASSIC_BLOCKS = ("Single-pass learning step",)
# The block that reaches a Connect server by its address runs in a Connect test
# session (SPARK_TEST_SESSION=connect), where PySpark hands it the running session,
# that of the tests' local server, whatever address it names; scripts/check-cluster
# runs it against a server of another process, at that server's address.
CONNECT_SERVER_BLOCKS = ("Running on a cluster",)


def block_marks(block_id):
    marks = [pytest.mark.drift_model] if block_id in DRIFT_MODEL_BLOCKS else []
    if block_id in CLASSIC_BLOCKS:
        marks.append(pytest.mark.skipif(os.environ.get("SPARK_TEST_SESSION", "classic") == "connect",
                                        reason="rdd.mapPartitions needs a classic session"))
    if block_id in CONNECT_SERVER_BLOCKS:
        marks.append(pytest.mark.skipif(
            os.environ.get("SPARK_TEST_SESSION") != "connect" or bool(os.environ.get("SPARK_TEST_REMOTE")),
            reason="needs the local Spark Connect server of a Connect test session (SPARK_TEST_SESSION=connect)"))
    return marks


@pytest.mark.parametrize("block_id", [pytest.param(block_id, marks=block_marks(block_id))
                                      for block_id in readme_blocks()])
def test_readme_block(block_id, request, finished, monkeypatch, tmp_path):
    assert block_id in BLOCKS, f"README.md has a Python block under {block_id!r} that {__name__} cannot run: " \
                               "give it its fixtures in BLOCKS"
    monkeypatch.chdir(tmp_path)  # a block that writes a file writes it here
    namespace, out = run(block_id, request, finished)
    printed = out.splitlines()
    for line in promised_output(readme_blocks()[block_id][1]):
        assert line in printed, f"the README promises {line!r}; the block printed {out!r}"
    if "check" in BLOCKS[block_id]:
        BLOCKS[block_id]["check"](namespace, out)


def test_a_type_checker_takes_the_readme_imports(tmp_path):
    """mypy, on a script of every import the README's blocks make, against the installed
    package (py.typed): the compiled modules, which have no stubs, are taken as Any
    where missing imports are ignored, and no folder in the wheel hides one (a folder
    named as a module, of its C++ headers, reads as a namespace package without the
    module's names: "has no attribute" for DataConstraintLearner and Authenticator)."""
    imports = []
    for _, code in readme_blocks().values():
        for node in ast.walk(ast.parse(code)):
            if isinstance(node, (ast.Import, ast.ImportFrom)) and ast.unparse(node) not in imports:
                imports.append(ast.unparse(node))
    assert {"DataConstraintLearner", "Authenticator"} <= {alias.name for line in imports
                                                          for alias in ast.parse(line).body[0].names}
    (tmp_path / "imports.py").write_text("\n".join(imports) + "\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports", "--cache-dir", os.devnull,
                           "imports.py"], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
