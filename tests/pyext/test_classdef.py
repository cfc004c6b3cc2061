"""Classes with C++ methods (include/pyext/classdef.hpp), made as a `class`
statement makes them: metaclass, abstract methods, name mangling, properties,
static and class methods, Python subclasses."""
import types

import pytest


@pytest.fixture
def square(probe):
    class Square(probe.Shape):
        def __init__(self, name, side):
            super().__init__(name)
            self.side = side

        def area(self):
            return self.side ** 2

        def describe(self, unit="cm"):
            return "square: " + super().describe(unit)

    return Square


def test_abstract_base_and_python_subclass(probe, square):
    assert probe.Shape.__abstractmethods__ == frozenset({"area"})
    with pytest.raises(TypeError, match="abstract"):
        probe.Shape("s")
    sq = square("sq", 2)
    assert sq.describe() == "square: sq of 4 cm" and sq.describe(unit="m") == "square: sq of 4 m"
    assert isinstance(sq.describe, types.MethodType) and probe.Shape.area(sq) == 0.0  # the base body stays callable


def test_class_body_members(probe, square):
    shape = probe.Shape
    assert (shape.__module__, shape.__qualname__, shape.__doc__) == ("pyext_probe", "Shape", "A shape.")
    assert shape.describe.__qualname__ == "Shape.describe" and shape.describe.__module__ == "pyext_probe"
    assert "_Shape__secret" in vars(shape) and "__secret" not in vars(shape)
    sq = square("sq", 3)
    assert sq._Shape__secret() == "hidden"
    sq.raw = [1]
    assert sq.raw == [1] and sq._raw is sq.raw
    assert shape.unit(3) == 3.0 and sq.unit(True) == 1.0

    class Circle(probe.Shape):
        def area(self):
            return 3

    circle = Circle.named("c")  # the class method receives the class it was called on
    assert type(circle) is Circle and circle.describe() == "c of 3 cm"
