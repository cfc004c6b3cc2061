"""Errors (include/pyext/errors.hpp, context.hpp, unpack.hpp): C++ failures
become Python errors with the layer's texts, raising inside a handler chains
as `except` does, a kept error survives cleanup, `with` and unpacking behave
as the statements; an import that a shadowing module defeats names it
(core.hpp)."""
import sys

import pytest


@pytest.mark.parametrize(
    "kind,error,message",
    [
        ("python", LookupError, "looked up nothing"),
        ("runtime", RuntimeError, "fail() failed with an internal error"),
        ("unknown", RuntimeError, "fail() failed with an internal error"),
        ("memory", MemoryError, ""),
        ("cast", TypeError, "fail() got a value of a type it cannot use"),
        ("value", ValueError, "fail() got an invalid value"),
    ],
)
def test_cpp_failures_reach_python_with_the_layers_texts(probe, kind, error, message):
    with pytest.raises(error) as info:
        probe.fail(kind)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("kind,error,message", [
    ("pending", RuntimeError, "fail() failed with an internal error"),
    ("pending value", ValueError, "fail() got an invalid value"),
])
def test_a_python_error_pending_at_a_cpp_failure_is_its_cause(probe, kind, error, message):
    with pytest.raises(error) as info:
        probe.fail(kind)
    assert str(info.value) == message
    cause = info.value.__cause__
    assert type(cause) is KeyError and cause.args == ("the real reason",)


class Stop(BaseException):
    pass


def raiser(exc):
    def f(*args):
        raise exc

    return f


def test_raise_in_handler_chains_as_except_does(probe):
    original = KeyError("k")
    try:
        raise ValueError("outer")
    except ValueError as outer:
        with pytest.raises(RuntimeError, match="^wrapped$") as info:
            probe.reraise(raiser(original))
        assert sys.exception() is outer  # the caller's handled exception is back
    assert info.value.__context__ is original and info.value.__cause__ is None
    assert not info.value.__suppress_context__
    stop = Stop()
    with pytest.raises(Stop) as info:  # outside the ordinary family: unchanged
        probe.reraise(raiser(stop))
    assert info.value is stop and stop.__context__ is None
    assert probe.reraise(lambda: 5) == 5


def test_an_import_that_a_shadowing_module_defeats_names_it(probe, tmp_path, monkeypatch):
    # a package `pyext_shadowed` with a submodule, and a module of the same name ahead of it on sys.path
    site, script = tmp_path / "site", tmp_path / "script"
    (site / "pyext_shadowed").mkdir(parents=True)
    (site / "pyext_shadowed" / "__init__.py").write_text("")
    (site / "pyext_shadowed" / "sub.py").write_text("X = 1\n")
    script.mkdir()
    (script / "pyext_shadowed.py").write_text("X = 2\n")
    for name in ("pyext_shadowed", "pyext_shadowed.sub"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.syspath_prepend(str(script))
    with pytest.raises(ImportError) as info:
        probe.import_module("pyext_shadowed.sub")
    assert str(info.value) == (
        f"the module 'pyext_shadowed' at {script / 'pyext_shadowed.py'} shadows the package 'pyext_shadowed' at "
        f"{site / 'pyext_shadowed'}, so 'pyext_shadowed.sub' cannot be imported (No module named "
        "'pyext_shadowed.sub'; 'pyext_shadowed' is not a package): rename that module, or take its folder off sys.path")
    assert type(info.value.__cause__) is ModuleNotFoundError and info.value.name == "pyext_shadowed.sub"
    # without the shadow: the package's module, and a module it lacks fails with the interpreter's error alone
    sys.path.remove(str(script))
    del sys.modules["pyext_shadowed"]
    assert probe.import_module("pyext_shadowed.sub").X == 1
    with pytest.raises(ModuleNotFoundError, match="^No module named 'pyext_shadowed.other'$") as info:
        probe.import_module("pyext_shadowed.other")
    assert info.value.__cause__ is None


def test_kept_error_survives_cleanup_that_calls_python(probe):
    calls = []

    def cleanup():
        calls.append(sys.exc_info()[0])
        raise OSError("cleanup failed")  # the cleanup's own error is dropped

    error = ValueError("body")
    with pytest.raises(ValueError) as info:
        probe.with_cleanup(raiser(error), cleanup)
    assert info.value is error and calls == [None]


class Manager:
    def __init__(self, suppress=False, exit_error=None):
        self.suppress, self.exit_error, self.exits = suppress, exit_error, []

    def __enter__(self):
        return "entered"

    def __exit__(self, *args):
        self.exits.append(args)
        if self.exit_error:
            raise self.exit_error
        return self.suppress


def test_with_statement(probe):
    seen = []
    m = Manager()
    assert probe.with_block(m, seen.append) is True
    assert seen == ["entered"] and m.exits == [(None, None, None)]

    error = ValueError("body")
    m = Manager(suppress=True)
    assert probe.with_block(m, raiser(error)) is False
    (exc_type, value, tb), = m.exits
    assert exc_type is ValueError and value is error and tb is error.__traceback__

    with pytest.raises(ValueError) as info:
        probe.with_block(Manager(), raiser(error))
    assert info.value is error

    exit_error = KeyError("exit")
    with pytest.raises(KeyError) as info:
        probe.with_block(Manager(exit_error=exit_error), raiser(ValueError("body")))
    assert info.value is exit_error and type(exit_error.__context__) is ValueError
    assert sys.exception() is None


def broken():
    yield 1
    raise LookupError("midway")


@pytest.mark.parametrize(
    "value,error,message",
    [
        ([1, 2], ValueError, "not enough values to unpack (expected 3, got 2)"),
        (range(4), ValueError, "too many values to unpack (expected 3)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (broken(), LookupError, "midway"),
    ],
)
def test_unpacking_errors(probe, value, error, message):
    with pytest.raises(error) as info:
        probe.unpack_three(value)
    assert str(info.value) == message


def test_unpacking(probe):
    assert probe.unpack_three((1, 2, 3)) == (1, 2, 3) and probe.unpack_three("abc") == ("a", "b", "c")
