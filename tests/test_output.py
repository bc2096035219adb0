"""Form and ownership of the returned edge arrays."""

from __future__ import annotations

import gc
import sys

import numpy as np
import pytest

from support import ALL_FUNCS, CHAIN_AT_1, VALID_FIRST, func

# For each function, an input with no neighbour pairs at cutoff 1.
NO_EDGES = {
    "hamming_neighbors_packed": lambda: np.array([[0, 0], [1, 1]], np.uint8),
    "hamming_bitflip_neighbors": lambda: np.array([[0, 0], [1, 1]], np.uint8),
    "hamming_neighbors_strings": lambda: ["ab", "cd"],
    "codon_neighbors": lambda: ["WW", "DD"],
}


def nonempty(name):
    return func(name)(VALID_FIRST[name](), 1)


def empty(name):
    return func(name)(NO_EDGES[name](), 1)


@pytest.mark.parametrize("name", ALL_FUNCS)
class TestArrayForm:
    def test_nonempty_result_layout(self, name):
        a = nonempty(name)
        assert type(a) is np.ndarray
        assert a.dtype == np.dtype(np.int64) and a.dtype.isnative
        assert a.shape == (4, 2)
        assert a.strides == (16, 8)
        assert a.flags.writeable and a.flags.c_contiguous and a.flags.aligned
        assert not a.flags.owndata
        np.testing.assert_array_equal(a, CHAIN_AT_1)

    def test_empty_result_layout(self, name):
        a = empty(name)
        assert type(a) is np.ndarray
        assert a.dtype == np.int64
        assert a.shape == (0, 2)
        assert a.strides == (0, 0)
        assert a.flags.writeable and a.flags.c_contiguous
        assert not a.flags.owndata
        assert type(a.base).__name__ == "EdgeBuffer"
        assert a.tolist() == []

    def test_owner_object(self, name):
        a, b = nonempty(name), nonempty(name)
        owner_type = type(a.base)
        assert owner_type.__name__ == "EdgeBuffer"
        assert owner_type.__qualname__ == "EdgeBuffer"
        assert owner_type.__module__ == "genograph._native"
        assert owner_type.__bases__ == (object,)
        assert isinstance(owner_type.__doc__, str) and owner_type.__doc__
        # One owner class per process, one owner object and one buffer per call.
        assert type(b.base) is owner_type
        assert type(empty(name).base) is owner_type
        assert a.base is not b.base
        assert not np.shares_memory(a, b)

    def test_owner_cannot_be_created_from_python(self, name):
        owner_type = type(nonempty(name).base)
        with pytest.raises(TypeError):
            owner_type()

    def test_owner_has_no_attributes_of_its_own(self, name):
        owner = nonempty(name).base
        assert not hasattr(owner, "__dict__")
        extra = set(dir(owner)) - set(dir(object())) - {"__module__"}
        assert extra == set()


class TestOwnership:
    def test_writes_stay_in_that_array(self):
        f = func("hamming_neighbors_packed")
        a, b = nonempty("hamming_neighbors_packed"), nonempty("hamming_neighbors_packed")
        view = a[1:]
        a[:] = -7
        assert (view == -7).all()
        np.testing.assert_array_equal(b, CHAIN_AT_1)
        np.testing.assert_array_equal(f(VALID_FIRST["hamming_neighbors_packed"](), 1), CHAIN_AT_1)

    @pytest.mark.parametrize("name", ALL_FUNCS)
    def test_views_keep_data_alive(self, name, rng):
        a = nonempty(name)
        expected = a.copy()
        views = [a[1:], a.T, a[::2, 1], a.reshape(-1)]
        owner = a.base
        del a
        gc.collect()
        # Churn the allocator so freed storage would be reused and overwritten.
        junk = [nonempty(name) * 0 - 1 for _ in range(200)]
        junk += [np.full(8, -1, np.int64) for _ in range(200)]
        np.testing.assert_array_equal(views[0], expected[1:])
        np.testing.assert_array_equal(views[1], expected.T)
        np.testing.assert_array_equal(views[2], expected[::2, 1])
        np.testing.assert_array_equal(views[3], expected.reshape(-1))
        assert all(v.base is owner or v.base.base is owner for v in views)
        del junk

    def test_owner_released_with_last_view(self):
        a = nonempty("codon_neighbors")
        v = a[2:]
        owner = a.base
        del a
        gc.collect()
        np.testing.assert_array_equal(v, CHAIN_AT_1[2:])
        assert sys.getrefcount(owner) > 2  # the view still holds it
        del v
        gc.collect()
        # Only our local name and getrefcount's argument remain.
        assert sys.getrefcount(owner) == 2

    def test_many_results_are_independent(self):
        f = func("hamming_neighbors_strings")
        results = [f(["aa", "ab", "bb"], 1) for _ in range(100)]
        for r in results:
            np.testing.assert_array_equal(r, CHAIN_AT_1)
        assert len({id(r.base) for r in results}) == 100
