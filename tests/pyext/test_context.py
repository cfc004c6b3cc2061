"""The `async with` statement for C++ coroutine bodies (include/pyext/context.hpp)."""
import asyncio
import sys

import pytest


class Manager:
    """An asynchronous context manager that records its calls."""

    def __init__(self, suppress=False, exit_error=None):
        self.calls = []
        self.suppress = suppress
        self.exit_error = exit_error

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.calls.append("enter")
        return "entered"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.calls.append((exc_type, exc, tb))
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


def body(result=None, error=None, seen=None):
    async def run(value):
        if seen is not None:
            seen.append(value)
        await asyncio.sleep(0)
        if error is not None:
            raise error
        return result
    return run


@pytest.mark.asyncio
async def test_async_with_runs_the_body_between_enter_and_exit(probe):
    m, seen = Manager(), []
    assert await probe.async_with_block(m, body("done", seen=seen)) == "done"
    assert seen == ["entered"] and m.calls == ["enter", (None, None, None)]

    error = ValueError("body")
    m = Manager(suppress=True)
    assert await probe.async_with_block(m, body(error=error)) is None
    exc_type, value, tb = m.calls[1]
    assert exc_type is ValueError and value is error and tb is error.__traceback__

    with pytest.raises(ValueError) as info:
        await probe.async_with_block(Manager(), body(error=error))
    assert info.value is error

    exit_error = KeyError("exit")
    with pytest.raises(KeyError) as info:
        await probe.async_with_block(Manager(exit_error=exit_error), body(error=ValueError("body")))
    assert info.value is exit_error and type(exit_error.__context__) is ValueError
    assert sys.exception() is None


@pytest.mark.asyncio
async def test_async_with_passes_cancellation_to_exit(probe):
    m, started = Manager(), asyncio.Event()

    async def wait_forever(value):
        started.set()
        await asyncio.Event().wait()

    task = asyncio.ensure_future(probe.async_with_block(m, wait_forever))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert m.calls[0] == "enter" and m.calls[1][0] is asyncio.CancelledError


@pytest.mark.asyncio
async def test_async_with_refuses_what_is_no_async_context_manager(probe):
    class Plain:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    with pytest.raises(TypeError, match="does not support the asynchronous context manager protocol"):
        await probe.async_with_block(Plain(), body())
