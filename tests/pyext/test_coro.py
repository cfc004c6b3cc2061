"""The coroutine layer (include/pyext/coro.hpp): coroutine functions written in
C++ behave as `async def` functions do for asyncio, inspect and async-lru."""
import asyncio
import collections.abc
import gc
import inspect
import sys
import types
import warnings
import weakref

import pytest
from async_lru import alru_cache
from memory import assert_memory_flat


async def later(value):
    await asyncio.sleep(0)
    return value


class Gate:
    """An awaitable whose iterator yields one future and returns what it resolves to."""

    def __init__(self):
        self.future = asyncio.get_running_loop().create_future()

    def __await__(self):
        return (yield from self.future.__await__())


def test_await_run_and_tasks(probe):
    async def main():
        direct = await probe.echo(later(1))
        nested = await probe.echo(probe.echo(probe.immediate("x")))
        tasks = [asyncio.create_task(probe.echo(later(i))) for i in range(5)]
        in_order = await probe.gather_in_order([later("a"), asyncio.sleep(0, "b"), probe.immediate("c")])
        return direct, nested, await asyncio.gather(*tasks), in_order

    assert asyncio.run(main()) == (1, "x", [0, 1, 2, 3, 4], ["a", "b", "c"])
    assert asyncio.run(probe.immediate(7)) == 7


def test_coroutine_object_protocol(probe):
    coro = probe.immediate(None)
    assert asyncio.iscoroutine(coro) and isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro) and coro.__await__() is coro
    assert coro.__name__ == coro.__qualname__ == "immediate" and "coroutine object immediate" in repr(coro)
    assert not coro.cr_running and coro.cr_await is None
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    coro.close()  # closing a finished coroutine is silent

    coro = probe.immediate((1, 2))  # a tuple result is not unpacked into StopIteration's args
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == (1, 2)


def test_function_objects_are_coroutine_functions(probe):
    adder = probe.Adder(10)
    for fn in (probe.echo, probe.Adder.add, adder.add):
        assert asyncio.iscoroutinefunction(fn) and inspect.iscoroutinefunction(fn)
    assert isinstance(adder.add, types.MethodType) and adder.add.__self__ is adder
    assert str(inspect.signature(probe.guarded)) == "(awaitable, log, cleanup=None)"
    assert str(inspect.signature(probe.Adder.add)) == "(self, awaitable, extra=0)"
    assert str(inspect.signature(adder.add)) == "(awaitable, extra=0)"
    assert probe.Adder.add.__qualname__ == "Adder.add" and probe.echo.__module__ == "pyext_probe"
    assert asyncio.run(adder.add(later(1), extra=2)) == 13
    # argument errors come from the call itself, before any coroutine exists
    with pytest.raises(TypeError, match=r"^echo\(\) takes exactly 1 positional argument \(0 given\)$"):
        probe.echo()
    with pytest.raises(TypeError, match=r"add\(\) got an unexpected keyword argument 'bad'"):
        adder.add(None, bad=1)


def test_alru_cache_accepts_functions_and_methods(probe):
    calls = []

    async def counted(x):
        calls.append(x)
        return x

    cached = alru_cache(maxsize=8, ttl=60)(probe.echo)
    cached_method = alru_cache(maxsize=8)(probe.Adder.add)
    adder = probe.Adder(1)
    first = counted(5)

    async def main():
        a = await cached(first)
        b = await cached(first)  # same argument: served from the cache, the coroutine is not awaited twice
        c = await cached_method(adder, probe.immediate(2))
        return a, b, c, cached.cache_info()

    a, b, c, info = asyncio.run(main())
    assert (a, b, c) == (5, 5, 3) and calls == [5] and (info.hits, info.misses) == (1, 1)
    assert inspect.iscoroutinefunction(cached)


def test_cancellation_and_close_reach_the_body(probe):
    log = []

    async def cancel_it():
        gate = Gate()
        task = asyncio.create_task(probe.guarded(gate, log=log))
        await asyncio.sleep(0)
        assert task.get_coro().cr_await is not None
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_it())
    assert log == ["CancelledError"]

    async def time_out():
        async with asyncio.timeout(0):
            await probe.guarded(asyncio.get_running_loop().create_future(), log=log)

    with pytest.raises(TimeoutError):
        asyncio.run(time_out())
    assert log[-1] == "CancelledError"

    async def close_it():
        gate = Gate()
        coro = probe.guarded(gate, log=log)
        assert coro.send(None) is gate.future
        awaited = coro.cr_await
        coro.close()
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        return inspect.getgeneratorstate(awaited)

    assert asyncio.run(close_it()) == inspect.GEN_CLOSED  # the awaited iterator was closed first
    assert log[-1] == "GeneratorExit"


def test_await_in_a_finally_during_close_is_refused(probe):
    log = []

    async def main():
        coro = probe.guarded(Gate(), cleanup=lambda: asyncio.sleep(1), log=log)
        coro.send(None)
        with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
            coro.close()
        coro.throw(ValueError("stop"))  # still suspended in the cleanup: end it

    with pytest.raises(ValueError):
        asyncio.run(main())


def test_throw_is_delegated_like_yield_from(probe):
    async def catcher(gate):
        try:
            await gate
        except KeyError as e:
            return "caught " + str(e)

    async def main():
        coro = probe.echo(catcher(Gate()))
        coro.send(None)
        with pytest.raises(StopIteration) as stop:
            coro.throw(KeyError("k"))
        assert stop.value.value == "caught 'k'"

        async def converter(gate):
            try:
                await gate
            except OSError as e:
                raise KeyError("converted") from e

        log = []
        coro = probe.guarded(converter(Gate()), log)
        coro.send(None)
        with pytest.raises(KeyError, match="converted"):  # what the delegate raised, not what was thrown
            coro.throw(ConnectionRefusedError(111, "refused"))
        assert log == ["KeyError"]

        coro = probe.echo(Gate())
        coro.send(None)
        with pytest.raises(ZeroDivisionError):  # three-argument form
            coro.throw(ZeroDivisionError, None, None)

        coro = probe.echo(None)
        with pytest.raises(KeyError):  # thrown before it started: the body never runs
            coro.throw(KeyError("early"))
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

    asyncio.run(main())


def test_exceptions_keep_their_context(probe):
    async def fail(exc):
        await asyncio.sleep(0)
        raise exc

    with pytest.raises(RuntimeError) as info:
        asyncio.run(probe.wrap_errors(fail(ValueError("bad"))))
    assert str(info.value) == "wrapped: bad"
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None
    assert not info.value.__suppress_context__

    # BaseExceptions other than Exception are not wrapped
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(probe.wrap_errors(fail(KeyboardInterrupt())))

    # an error raised while cleaning up after another one gets it as context
    log = []

    async def broken_cleanup():
        raise KeyError("cleanup")

    with pytest.raises(KeyError) as info:
        asyncio.run(probe.guarded(fail(ValueError("first")), cleanup=broken_cleanup, log=log))
    assert log == ["ValueError"] and isinstance(info.value.__context__, ValueError)

    # the handled exception belongs to the coroutine and survives suspension
    async def raise_after_suspension():
        await asyncio.sleep(0)
        assert isinstance(sys.exception(), LookupError)
        raise TypeError("inner")

    async def main():
        with pytest.raises(TypeError) as inner:
            await probe.await_while_handling(LookupError("outer"), raise_after_suspension())
        assert isinstance(inner.value.__context__, LookupError)
        assert sys.exception() is None  # nothing leaks to the awaiting caller

    asyncio.run(main())


def test_stop_iteration_and_cpp_exceptions(probe):
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(probe.raise_it(StopIteration(3)))
    assert isinstance(info.value.__cause__, StopIteration)
    # A C++ exception's own text never reaches the caller.
    with pytest.raises(RuntimeError, match="^failed with an internal error$"):
        asyncio.run(probe.throw_cpp("boom"))
    with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
        asyncio.run(probe.echo(3))


def test_unawaited_coroutine_warns_and_closing_is_silent(probe):
    with pytest.warns(RuntimeWarning, match="coroutine 'Adder.add' was never awaited"):
        probe.Adder(1).add(1)
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        probe.immediate(1).close()


def test_cycles_through_arguments_are_collected(probe):
    class Holder:
        def __await__(self):
            return (yield self)

    async def main():
        holder = Holder()
        coro = probe.echo(holder)
        holder.coro = coro  # cycle: coroutine -> argument -> coroutine
        assert coro.send(None) is holder  # suspended inside the body
        return weakref.ref(holder)

    ref = asyncio.run(main())
    gc.collect()
    assert ref() is None


def test_no_leaks_over_many_calls(probe):
    async def fail():
        raise ValueError("x")

    async def round_trip(n):
        for _ in range(n):
            await probe.echo(later(1))
            try:
                await probe.wrap_errors(fail())
            except RuntimeError:
                pass

    with asyncio.Runner() as runner:
        assert_memory_flat(lambda: runner.run(round_trip(10)), rounds=200, budget=100_000, warm_up=20)
