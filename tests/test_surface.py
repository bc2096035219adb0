"""The module's Python-visible surface: attributes, names, signatures and docstrings."""

from __future__ import annotations

import importlib
import inspect
import sys
import types

import numpy as np
import pytest

import genograph
from genograph import _native
from support import ALL_FUNCS, FIRST_PARAM, VALID_FIRST, func

DOCS = {
    "hamming_neighbors_packed": "\n".join(
        [
            "Pairwise Hamming neighbors over a packed uint8 genotype matrix.",
            "",
            "Parameters",
            "----------",
            "binary_packed : np.ndarray[uint8] shape (N, L)",
            "    Per-row genotype encoded as L bytes (0/1 for biallelic, 0..k for k-ary).",
            "cutoff : int",
            "    Max Hamming distance. Pairs with distance <= cutoff are neighbors.",
            "",
            "Returns",
            "-------",
            "np.ndarray[int64] shape (E, 2)",
            "    Directed edge list. Each undirected neighbor pair (i, j) appears twice:",
            "    once as (i, j) and once as (j, i).",
        ]
    ),
    "hamming_bitflip_neighbors": "\n".join(
        [
            "Bit-flip fast path for cutoff 1 or 2 on biallelic packed data.",
            "",
            "For biallelic alphabets the neighbors of a genotype at cutoff k are the",
            "k-bit flips of its packed representation. Complexity drops from O(N^2 * L)",
            "to O(N * C(L, k)).",
            "",
            "Parameters",
            "----------",
            "binary_packed : np.ndarray[uint8] shape (N, L)",
            "    All entries must be 0 or 1.",
            "cutoff : int",
            "    Must be 1 or 2.",
        ]
    ),
    "hamming_neighbors_strings": "Pairwise Hamming neighbors over arbitrary-alphabet string genotypes.",
    "codon_neighbors": "\n".join(
        [
            "Pairwise codon neighbors over protein sequences.",
            "",
            "Uses the amino-acid minimum-base-pair distance induced by the standard",
            "genetic code. Two sequences are neighbors if the sum of per-position",
            "min-bp-distances is <= cutoff.",
        ]
    ),
}


class TestModuleAttributes:
    def test_all_lists_the_five_names_in_order(self):
        assert _native.__all__ == [
            "hamming_neighbors_packed",
            "hamming_bitflip_neighbors",
            "hamming_neighbors_strings",
            "codon_neighbors",
            "__version__",
        ]
        assert type(_native.__all__) is list

    def test_version_and_empty_doc(self):
        assert _native.__version__ == "1.1.2"
        assert type(_native.__version__) is str
        # The module docstring is the empty string, not None.
        assert _native.__doc__ == ""

    def test_no_other_public_names(self):
        # The fault and owner classes must not leak into the namespace.
        public = {n for n in vars(_native) if not n.startswith("_")}
        assert public == set(ALL_FUNCS)
        assert not any("Fault" in n or "Buffer" in n for n in dir(_native))

    def test_package_reexports_native_objects(self):
        for name in ALL_FUNCS:
            assert getattr(genograph, name) is getattr(_native, name)
        assert genograph.__version__ == "1.1.2"
        assert _native.__name__ == "genograph._native"


@pytest.mark.parametrize("name", ALL_FUNCS)
class TestFunctionObjects:
    def test_identity_and_binding(self, name):
        f = func(name)
        assert isinstance(f, types.BuiltinFunctionType)
        assert f.__name__ == name
        assert f.__qualname__ == name
        assert f.__self__ is _native
        assert f.__module__ == "genograph._native"

    def test_text_signature(self, name):
        f = func(name)
        first = FIRST_PARAM[name]
        assert f.__text_signature__ == f"({first}, cutoff)"
        params = list(inspect.signature(f).parameters.values())
        assert [p.name for p in params] == [first, "cutoff"]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
        assert all(p.default is inspect.Parameter.empty for p in params)

    def test_docstring_verbatim(self, name):
        assert func(name).__doc__ == DOCS[name]


class TestReimport:
    def test_fresh_import_builds_new_working_functions(self):
        # Multi-phase initialisation: importing again after removal from sys.modules
        # creates a new module with new function objects bound to it.
        old = sys.modules.pop("genograph._native")
        try:
            new = importlib.import_module("genograph._native")
            assert new is not old
            assert new.__all__ == old.__all__
            for name in ALL_FUNCS:
                f_new, f_old = getattr(new, name), getattr(old, name)
                assert f_new is not f_old
                assert f_new.__self__ is new
                np.testing.assert_array_equal(f_new(VALID_FIRST[name](), 1), f_old(VALID_FIRST[name](), 1))
        finally:
            sys.modules["genograph._native"] = old
            genograph._native = old


class TestSubinterpreter:
    @pytest.mark.skipif(
        sys.version_info >= (3, 12),
        reason="from CPython 3.12 on the module cannot be loaded in sub-interpreters (test_interpreters.py)",
    )
    def test_import_in_a_subinterpreter(self):
        # CPython 3.11 has no way to declare a sub-interpreter restriction, so its
        # default for multi-phase modules applies: it imports there with its own namespace.
        subinterpreters = None
        for modname in ("_xxsubinterpreters", "_interpreters"):
            try:
                subinterpreters = importlib.import_module(modname)
                break
            except ImportError:
                pass
        if subinterpreters is None or not hasattr(subinterpreters, "run_string"):
            pytest.skip("no sub-interpreter support in this Python")
        interp = subinterpreters.create()
        try:
            subinterpreters.run_string(
                interp,
                "import genograph._native as m\n"
                "assert m.__all__ == ['hamming_neighbors_packed', 'hamming_bitflip_neighbors', "
                "'hamming_neighbors_strings', 'codon_neighbors', '__version__']\n"
                "assert m.__version__ == '1.1.2' and m.__doc__ == ''\n",
            )
        finally:
            subinterpreters.destroy(interp)
