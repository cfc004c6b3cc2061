"""Module names on generated sequences of namespace changes: names rebound,
deleted and aliased, through exact str keys, str subclasses of the same text
and str subclasses of another text that the dict finds equal, before a call
and from inside one. After each change the module uses exactly what its
namespace holds, or raises NameError for a name it lacks."""
import copy
import operator

from hypothesis import given, strategies as st

from tovik_merla_utils.drift.batch.constraints import quenta

REAL = {"attrgetter": operator.attrgetter, "deepcopy": copy.deepcopy}


class Alike(str):
    """The name's own text."""


class Other(str):
    """Another text, equal to the name for the dict."""

    def __new__(cls, name):
        key = super().__new__(cls, name + "?")
        key.name = name
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return str.__eq__(self.name, other) or str.__eq__(str(self), other)


KEYS = {"str": str, "alike": Alike, "other": Other}


class Wrapper:
    """Stands for a real function; logs its tag and runs the changes due inside the call."""

    def __init__(self, name, tag, world):
        self.name, self.tag, self.world = name, tag, world

    def __call__(self, *args):
        self.world.log.append(self.tag)
        while self.world.during:
            self.world.apply(self.world.during.pop(0))
        return REAL[self.name](*args)


class World:
    def __init__(self):
        self.model = dict.fromkeys(REAL, "real")
        self.log, self.during, self.tags = [], [], 0

    def apply(self, change):
        kind, name, key = change
        k = KEYS[key](name)
        if kind == "bind":
            self.tags += 1
            quenta.__dict__[k] = Wrapper(name, self.tags, self)
        elif kind == "delete":
            quenta.__dict__.pop(k, None)
        else:
            quenta.__dict__["alias_" + name] = quenta.__dict__.get(name)
        # What a Python function's global lookup finds now (a dict compares
        # keys one way round, so a subclass key may miss or add an entry).
        for each in REAL:
            held = quenta.__dict__.get(each)
            self.model[each] = None if held is None else "real" if held is REAL[each] else held.tag


changes = st.tuples(st.sampled_from(["bind", "delete", "alias"]), st.sampled_from(sorted(REAL)),
                    st.sampled_from(sorted(KEYS)))


def call(world):
    """merge_ranges once, against what the namespace held at each use."""
    ranges = [quenta.Range(bounds=(5, 6), count=1), quenta.Range(bounds=(0, 1), count=1)]
    getter = world.model["attrgetter"]
    world.log.clear()
    try:
        merged = quenta.merge_ranges(ranges)
        missing = None
    except NameError as exc:
        missing = exc.name
    world.during.clear()
    if getter is None:
        assert missing == "attrgetter" and world.log == []
        return
    copier = world.model["deepcopy"]  # after the changes made inside the call
    expected_log = [] if getter == "real" else [getter]
    if copier is None:
        assert missing == "deepcopy"
    else:
        assert missing is None and [(r.min, r.max) for r in merged] == [(0, 1), (5, 6)]
        expected_log += [] if copier == "real" else [copier, copier]  # one copy per merged range
    assert world.log == expected_log


@given(steps=st.lists(st.tuples(st.lists(changes, max_size=3), st.lists(changes, max_size=2)), max_size=6))
def test_names_follow_every_change(steps):
    world = World()
    saved = dict(quenta.__dict__)  # names, values and their order
    try:
        for before, inside in steps:
            for change in before:
                world.apply(change)
            # Changes made from inside the call need a wrapped attrgetter to run them.
            world.during = list(inside) if world.model["attrgetter"] not in ("real", None) else []
            call(world)
            call(world)  # and again, from whatever the module cached
    finally:
        quenta.__dict__.clear()
        quenta.__dict__.update(saved)
