"""Whether repeated calls leave memory behind: tracemalloc around a loop of calls."""
import gc
import tracemalloc


def memory_growth(step, rounds, warm_up=1):
    """Bytes still allocated after `rounds` calls of `step`, counted after
    `warm_up` calls and one more that let the libraries fill their caches.

    The warm-up calls run under tracing too: a cache that replaces its entries
    (pandas', NumPy's) would otherwise count each entry it replaces as growth,
    since freeing an entry made before tracing started lowers no count."""
    tracemalloc.start()
    try:
        for _ in range(warm_up + 1):
            step()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            step()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def assert_memory_flat(step, rounds, budget, warm_up=1):
    """`rounds` calls of `step` leave less than `budget` bytes behind."""
    grown = memory_growth(step, rounds, warm_up)
    assert grown < budget, f"{grown} bytes left behind by {rounds} calls (budget {budget})"


def _status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def peak_memory_growth(step):
    """Bytes by which the process's peak resident memory while `step()` runs
    exceeds its resident memory before (Linux: the peak is reset first). It
    counts what compiled code allocates, which tracemalloc does not see."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current resident memory
    before = _status_bytes("VmRSS")
    step()
    return _status_bytes("VmHWM") - before
