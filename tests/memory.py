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
