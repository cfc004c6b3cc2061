"""Task credentials client against a real gateway stand-in on 127.0.0.1."""
import asyncio

import aiohttp
import pytest

from tovik_merla_utils.common.security import rasmor
from tovik_merla_utils.common.security.rasmor import TaskCredentialsClient
from tovik_merla_utils.joblib.exceptions.client_errors import (
    AuthenticationError,
    DependentServiceError,
    ObjectNotFoundError,
)
from tovik_merla_utils.joblib.utils import rest_async_util

PATH = "/quillon/v2/credentials/acc-1?iam_id=iam-1"


@pytest.fixture
def gateway(server, monkeypatch):
    monkeypatch.setenv("GATEWAY_URL", server.base)
    return server


@pytest.fixture
def recorder(recording_async_util, monkeypatch):
    monkeypatch.setattr(rasmor, "RestAsyncUtil", recording_async_util)
    return recording_async_util


def test_construction(monkeypatch):
    monkeypatch.setenv("GATEWAY_URL", "https://gw.example/")
    c = TaskCredentialsClient("Bearer tok", "a/b?c", "x&y z")
    # ids are percent-encoded; the base URL is used as given
    assert c.apikey_url == "https://gw.example//quillon/v2/credentials/a%2Fb%3Fc?iam_id=x%26y%20z"
    assert c._headers == {"Authorization": "bearer Bearer tok"} and c._client_session is None
    assert list(vars(c)) == ["bearer_token", "apikey_url", "_headers", "_client_session"]
    c.bearer_token = "other"
    assert c._headers == {"Authorization": "bearer Bearer tok"}
    assert TaskCredentialsClient.__doc__ is None


@pytest.mark.parametrize(
    "status,error,message",
    [(401, AuthenticationError, "The credentials provided to get apiKey are invalid."),
     (401.0, AuthenticationError, "The credentials provided to get apiKey are invalid."),
     (404, ObjectNotFoundError, "ApiKey is not found"),
     ("404", DependentServiceError, "Getting apiKey has failed"),
     (500, DependentServiceError, "Getting apiKey has failed")],
)
def test_handle_status_code(status, error, message):
    response = object()
    with pytest.raises(error) as info:
        TaskCredentialsClient("t", "a", "i")._handle_status_code(status, response)
    assert str(info.value) == message and info.value.args == (message, response)


def test_get_apikey(gateway):
    gateway.serve(PATH, {"api_key": "k-123", "other": 1})
    client = TaskCredentialsClient("tok", "acc-1", "iam-1")
    assert client.get_apikey() == "k-123"
    assert gateway.requests[-1][1]["Authorization"] == "bearer tok"
    gateway.serve(PATH, {"no_key": 1})
    assert client.get_apikey() is None
    for status, error in [(401, AuthenticationError), (404, ObjectNotFoundError), (500, DependentServiceError)]:
        gateway.serve(PATH, {"error": "x"}, status=status)
        with pytest.raises(error) as info:
            client.get_apikey()
        assert info.value.response.status_code == status and info.value.status_code == status


@pytest.mark.asyncio
async def test_get_apikey_async(gateway, recorder):
    client = TaskCredentialsClient("tok", "acc-1", "iam-1")
    gateway.serve(PATH, {"api_key": "k-123"})
    assert await client.get_apikey_async() == "k-123"
    gateway.serve(PATH, {})
    assert await client.get_apikey_async() is None

    gateway.serve(PATH, {"error": "x"}, status=401)
    with pytest.raises(Exception) as info:
        await client.get_apikey_async()
    assert type(info.value) is Exception
    assert str(info.value) == "Failed to get task credentials api key. Status: 401, Response: Unauthorized"
    assert info.value.__context__ is None and info.value.__cause__ is None  # no request, no token

    gateway.serve(PATH, [1, 2])  # not a dictionary: the generic form
    with pytest.raises(Exception, match="^Failed to get task credentials api key. The answer is not a JSON object.$"):
        await client.get_apikey_async()

    assert recorder.closes == [1, 1, 1, 1]  # once per call, after results and errors alike
    assert all(args == (None,) and kw == {} for args, kw in recorder.clients)
    assert all(path == PATH and h["Authorization"] == "bearer tok" for path, h in gateway.requests)


@pytest.mark.asyncio
async def test_get_apikey_async_connection_failure(recorder, monkeypatch):
    monkeypatch.setenv("GATEWAY_URL", "http://127.0.0.1:9")  # nothing listens there
    monkeypatch.setattr(rest_async_util, "DEFAULT_ATTEMPTS", 1)
    message = "^Failed to get task credentials api key. The gateway could not be reached.$"
    with pytest.raises(Exception, match=message) as info:
        await TaskCredentialsClient("t", "a", "i").get_apikey_async()
    # told in words of its own, with the OS error: aiohttp's error would hold the request
    assert type(info.value.__context__) is ConnectionError
    assert isinstance(info.value.__context__.__context__, OSError)
    assert recorder.closes == [1]


@pytest.mark.asyncio
async def test_callers_session_is_passed_and_never_closed(gateway, recorder):
    async with aiohttp.ClientSession() as session:
        client = TaskCredentialsClient("tok", "acc-1", "iam-1", session)
        gateway.serve(PATH, {"api_key": "k"})
        assert await client.get_apikey_async() == "k"
        gateway.serve(PATH, {}, status=500)
        with pytest.raises(Exception, match="Status: 500"):
            await client.get_apikey_async()
        assert not session.closed
    assert recorder.closes == [0, 0] and [args for args, _ in recorder.clients] == [(session,), (session,)]


@pytest.mark.asyncio
async def test_cancellation_closes_the_client_and_goes_on(gateway, recorder, monkeypatch):
    started = asyncio.Event()
    release = asyncio.Event()

    class Stalling(recorder.Client):
        async def get(self, *args, **kwargs):
            started.set()
            await release.wait()

    monkeypatch.setattr(recorder, "Client", Stalling)
    task = asyncio.create_task(TaskCredentialsClient("t", "a", "i").get_apikey_async())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert recorder.closes == [1]


@pytest.mark.asyncio
async def test_unawaited_call_sends_nothing(gateway, recorder):
    coro = TaskCredentialsClient("t", "acc-1", "iam-1").get_apikey_async()
    coro.close()
    assert recorder.clients == [] and gateway.requests == []
