"""Declared parameter lists (include/pyext/args.hpp): parsing, the
interpreter's argument errors, exact-type checks and declared types."""
import asyncio
import inspect

import pytest


def test_parsing_defaults_and_collectors(probe):
    assert probe.echo_args(1) == (1, 2, (), {})
    assert probe.echo_args(1, 3, 4, 5, x=6) == (1, 3, (4, 5), {"x": 6})
    assert probe.echo_args(b=0, a=1, c=2) == (1, 0, (), {"c": 2})
    assert probe.sentinel_default() is probe.MISSING and probe.sentinel_default(None) is None
    assert str(inspect.signature(probe.echo_args)) == "(a, b=2, *args, **kwargs)"


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda p: p.echo_args(), TypeError, "echo_args() takes at least 1 positional argument (0 given)"),
        (lambda p: p.echo_args(1, a=2), TypeError, "echo_args() got multiple values for keyword argument 'a'"),
        (lambda p: p.typed([], {}, ""), TypeError, "typed() takes at least 4 positional arguments (3 given)"),
        (lambda p: p.typed([], {}, "", 1, 2, 3), TypeError, "typed() takes at most 5 positional arguments (6 given)"),
        (lambda p: p.typed([], {}, "", 1, bad=1), TypeError, "typed() got an unexpected keyword argument 'bad'"),
        # the conversion to float runs before the exact-type tests
        (lambda p: p.typed((), {}, "", 1, "x"), TypeError, "must be real number, not str"),
        (lambda p: p.typed((), {}, "", 1), TypeError,
         "Argument 'items' has incorrect type (expected list, got tuple)"),
        (lambda p: p.typed([], type("D", (dict,), {})(), "", 1), TypeError,
         "Argument 'mapping' has incorrect type (expected dict, got D)"),
        (lambda p: p.typed([], {}, None, 1), TypeError, "Argument 'text' has incorrect type (expected str, got NoneType)"),
        (lambda p: p.typed([], {}, "", True), TypeError, "Argument 'count' has incorrect type (expected int, got bool)"),
    ],
)
def test_argument_errors(probe, call, error, message):
    with pytest.raises(error) as info:
        call(probe)
    assert str(info.value) == message


def test_real_numbers_continue_as_floats(probe):
    assert probe.typed([], {}, "", 1, True) == ([], {}, "", 1, 1.0)
    assert probe.typed([], {}, "", 1, 2)[4].__class__ is float


def test_declared_types_are_annotations(probe):
    sig = inspect.signature(probe.annotated)
    assert str(sig) == "(flag: 'bool', ratio: 'Union[float, dict]' = 0.1, plain=1, session: 'ClientSession | None' = None)"
    assert probe.annotated.__text_signature__ == "(flag, ratio=0.1, plain=1, session=None)"
    assert probe.annotated(True) == (True, 0.1)
    # a method keeps them when bound or static, a coroutine function through its wrapper
    assert str(inspect.signature(probe.Shape.unit)) == "(x: 'float')"
    assert str(inspect.signature(probe.fetch_like)) == "(url: 'str', client_session: 'ClientSession | None' = None)"
    assert asyncio.run(probe.fetch_like("u")) == "u"
    # like a Python function's, the signature may be replaced
    probe.annotated.__signature__ = inspect.Signature()
    try:
        assert str(inspect.signature(probe.annotated)) == "()"
    finally:
        probe.annotated.__signature__ = sig
    # nothing declared: the text signature alone
    assert "__signature__" not in vars(probe.echo_args)


def test_function_objects_made_at_run_time(probe):
    add_two = probe.make_adder(2)
    assert add_two(3) == 5 and add_two(x=-2) == 0
    assert (add_two.__name__, add_two.__module__) == ("adder", "pyext_probe")
    assert str(inspect.signature(add_two)) == "(x)"
    with pytest.raises(TypeError, match=r"^adder\(\) takes exactly 1 positional argument \(0 given\)$"):
        add_two()
    assert probe.make_adder("!")("hi") == "hi!"  # each object keeps its own state
