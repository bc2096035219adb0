"""Argument binding, argument conversion, error notes, order of checks and refcounts."""

from __future__ import annotations

import re
import sys
from collections.abc import Sequence

import numpy as np
import pytest

from support import ALL_FUNCS, CHAIN_AT_1, FIRST_PARAM, PACKED_FUNCS, STRING_FUNCS, VALID_FIRST, func

U64_MAX = 2**64 - 1


def notes_of(exc: BaseException):
    return getattr(exc, "__notes__", None)


def raises_exact(exc_type, text, call):
    """Run call(); it must raise exactly exc_type with message `text`; returns the exception."""
    with pytest.raises(exc_type, match=re.escape(text)) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == text
    return info.value


# ---------------------------------------------------------------------------
# Binding
# ---------------------------------------------------------------------------


def binding_cases(name):
    """(label, call, expected text) for every binding error of function `name`."""
    f = func(name)
    first = FIRST_PARAM[name]
    a = VALID_FIRST[name]()
    full = f"{name}()"
    return [
        ("three positional", lambda: f(a, 1, 2), f"{full} takes 2 positional arguments but 3 were given"),
        ("four positional", lambda: f(a, 1, 2, 3), f"{full} takes 2 positional arguments but 4 were given"),
        # The positional count is checked before any keyword is looked at.
        (
            "three positional plus bad keyword",
            lambda: f(a, 1, 2, bogus=1),
            f"{full} takes 2 positional arguments but 3 were given",
        ),
        (
            "first by position and keyword",
            lambda: f(a, 1, **{first: a}),
            f"{full} got multiple values for argument '{first}'",
        ),
        ("cutoff twice", lambda: f(a, 1, cutoff=1), f"{full} got multiple values for argument 'cutoff'"),
        (
            "first by position, both keywords",
            lambda: f(a, cutoff=1, **{first: a}),
            f"{full} got multiple values for argument '{first}'",
        ),
        ("unknown keyword", lambda: f(a, 1, bogus=1), f"{full} got an unexpected keyword argument 'bogus'"),
        # Names are compared exactly: no case folding, no prefixes.
        ("case differs", lambda: f(a, Cutoff=1), f"{full} got an unexpected keyword argument 'Cutoff'"),
        ("prefix", lambda: f(a, cutof=1), f"{full} got an unexpected keyword argument 'cutof'"),
        # Keywords are taken in order; the first offending one decides.
        (
            "unknown before duplicate",
            lambda: f(a, bogus=1, **{first: a}),
            f"{full} got an unexpected keyword argument 'bogus'",
        ),
        (
            "duplicate before unknown",
            lambda: f(a, **{first: a, "bogus": 1}),
            f"{full} got multiple values for argument '{first}'",
        ),
        # A keyword that cannot be encoded as UTF-8 names no parameter.
        ("surrogate keyword", lambda: f(a, **{"\udcff": 1}), f"{full} got an unexpected keyword argument '\udcff'"),
        (
            "no arguments",
            lambda: f(),
            f"{full} missing 2 required positional arguments: '{first}' and 'cutoff'",
        ),
        ("only first", lambda: f(a), f"{full} missing 1 required positional argument: 'cutoff'"),
        ("only first by keyword", lambda: f(**{first: a}), f"{full} missing 1 required positional argument: 'cutoff'"),
        ("only cutoff", lambda: f(cutoff=1), f"{full} missing 1 required positional argument: '{first}'"),
        # Binding comes before conversion: unconvertible values do not matter yet.
        ("bad values, missing cutoff", lambda: f(None), f"{full} missing 1 required positional argument: 'cutoff'"),
        ("bad values, too many", lambda: f(None, None, None), f"{full} takes 2 positional arguments but 3 were given"),
    ]


BINDING_IDS = [label for label, _, _ in binding_cases("codon_neighbors")]


class TestBinding:
    @pytest.mark.parametrize("name", ALL_FUNCS)
    @pytest.mark.parametrize("case", range(len(BINDING_IDS)), ids=BINDING_IDS)
    def test_binding_error_text_without_note(self, name, case):
        _, call, text = binding_cases(name)[case]
        exc = raises_exact(TypeError, text, call)
        assert notes_of(exc) is None

    @pytest.mark.parametrize("name", ALL_FUNCS)
    def test_positional_and_keyword_forms_agree(self, name):
        f = func(name)
        first = FIRST_PARAM[name]
        a = VALID_FIRST[name]()
        results = [
            f(a, 1),
            f(**{first: a, "cutoff": 1}),
            f(cutoff=1, **{first: a}),
            f(a, cutoff=1),
            # Keyword names are matched by content, not identity.
            f(a, **{"".join(["cut", "off"]): 1}),
        ]
        for r in results:
            np.testing.assert_array_equal(r, CHAIN_AT_1)


# ---------------------------------------------------------------------------
# Conversion of binary_packed
# ---------------------------------------------------------------------------


class Holder:
    class Inner:
        """A nested class: error texts must use the qualified name."""


class ArraySubclass(np.ndarray):
    pass


BAD_ARRAYS = [
    ("nested list", lambda: [[0, 1], [1, 0]], "'list' object is not an instance of 'ndarray'"),
    ("None", lambda: None, "'None' is not an instance of 'ndarray'"),
    ("int", lambda: 3, "'int' object is not an instance of 'ndarray'"),
    ("bytes", lambda: b"\x00\x01", "'bytes' object is not an instance of 'ndarray'"),
    ("nested class", lambda: Holder.Inner(), "'Holder.Inner' object is not an instance of 'ndarray'"),
    ("int8 2-D", lambda: np.zeros((2, 2), np.int8), "'ndarray' object is not an instance of 'ndarray'"),
    ("bool 2-D", lambda: np.zeros((2, 2), bool), "'ndarray' object is not an instance of 'ndarray'"),
    ("float 2-D", lambda: np.zeros((2, 2)), "'ndarray' object is not an instance of 'ndarray'"),
    ("uint16 2-D", lambda: np.zeros((2, 2), np.uint16), "'ndarray' object is not an instance of 'ndarray'"),
    ("int64 2-D", lambda: np.zeros((2, 2), np.int64), "'ndarray' object is not an instance of 'ndarray'"),
    ("uint8 1-D", lambda: np.zeros(4, np.uint8), "'ndarray' object is not an instance of 'ndarray'"),
    ("uint8 3-D", lambda: np.zeros((2, 2, 2), np.uint8), "'ndarray' object is not an instance of 'ndarray'"),
    ("uint8 0-D", lambda: np.zeros((), np.uint8), "'ndarray' object is not an instance of 'ndarray'"),
    ("uint8 scalar", lambda: np.uint8(1), f"'{np.uint8.__qualname__}' object is not an instance of 'ndarray'"),
    (
        "subclass of wrong dtype",
        lambda: np.zeros((2, 2), np.int8).view(ArraySubclass),
        "'ArraySubclass' object is not an instance of 'ndarray'",
    ),
]


class TestBinaryPackedConversion:
    @pytest.mark.parametrize("name", PACKED_FUNCS)
    @pytest.mark.parametrize("make, text", [c[1:] for c in BAD_ARRAYS], ids=[c[0] for c in BAD_ARRAYS])
    def test_refused_with_type_text_and_note(self, name, make, text):
        exc = raises_exact(TypeError, text, lambda: func(name)(make(), 1))
        assert notes_of(exc) == ["while processing 'binary_packed'"]

    @pytest.mark.parametrize("name", PACKED_FUNCS)
    @pytest.mark.parametrize(
        "dtype", [np.uint8, "u1", "|u1", "B", np.dtype("u1").newbyteorder(">")], ids=str
    )
    def test_equivalent_dtypes_accepted(self, name, dtype):
        a = np.array([[0, 0], [0, 1], [1, 1]], dtype=dtype)
        np.testing.assert_array_equal(func(name)(a, 1), CHAIN_AT_1)

    @pytest.mark.parametrize("name", PACKED_FUNCS)
    def test_ndarray_subclass_accepted(self, name):
        a = VALID_FIRST[name]().view(ArraySubclass)
        np.testing.assert_array_equal(func(name)(a, 1), CHAIN_AT_1)


# ---------------------------------------------------------------------------
# Conversion of genotypes
# ---------------------------------------------------------------------------


class StrSub(str):
    pass


class BrokenLenSeq(Sequence):
    """A sequence whose len() fails: the length is only a hint and must be ignored."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        raise RuntimeError("no length today")

    def __getitem__(self, i):
        return self._items[i]


class FailingIterSeq(Sequence):
    """A sequence whose iteration fails after two items."""

    def __len__(self):
        return 4

    def __getitem__(self, i):
        if i >= 2:
            raise KeyError("iteration broke")
        return "AA"

    def __iter__(self):
        yield "AA"
        yield "AA"
        raise LookupError("iteration broke")


class NoIterSeq(Sequence):
    def __len__(self):
        return 1

    def __getitem__(self, i):
        return "AA"

    def __iter__(self):
        raise ZeroDivisionError("cannot iterate")


BAD_GENOTYPES = [
    ("str", lambda: "AAAA", TypeError, "genotypes must be a sequence of str, not a single str"),
    ("str subclass", lambda: StrSub("AAAA"), TypeError, "genotypes must be a sequence of str, not a single str"),
    ("empty str", lambda: "", TypeError, "genotypes must be a sequence of str, not a single str"),
    ("set", lambda: {"AA", "AC"}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("frozenset", lambda: frozenset({"AA"}), TypeError, "'frozenset' object is not an instance of 'Sequence'"),
    ("dict", lambda: {"AA": 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("generator", lambda: (s for s in ["AA"]), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("iterator", lambda: iter(["AA"]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
    ("None", lambda: None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("int", lambda: 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("nested class", lambda: Holder.Inner(), TypeError, "'Holder.Inner' object is not an instance of 'Sequence'"),
    ("int item", lambda: ["AA", 7, "AC"], TypeError, "'int' object is not an instance of 'str'"),
    ("None item", lambda: ["AA", None], TypeError, "'None' is not an instance of 'str'"),
    ("bytes item", lambda: ["AA", b"AC"], TypeError, "'bytes' object is not an instance of 'str'"),
    ("bytes", lambda: b"AC", TypeError, "'int' object is not an instance of 'str'"),
    ("range", lambda: range(3), TypeError, "'int' object is not an instance of 'str'"),
    ("nested list", lambda: [["AA"]], TypeError, "'list' object is not an instance of 'str'"),
    ("failing iteration", FailingIterSeq, LookupError, "iteration broke"),
    ("iter() fails", NoIterSeq, ZeroDivisionError, "cannot iterate"),
]


class TestGenotypesConversion:
    @pytest.mark.parametrize("name", STRING_FUNCS)
    @pytest.mark.parametrize(
        "make, exc_type, text", [c[1:] for c in BAD_GENOTYPES], ids=[c[0] for c in BAD_GENOTYPES]
    )
    def test_refused_with_note(self, name, make, exc_type, text):
        exc = raises_exact(exc_type, text, lambda: func(name)(make(), 1))
        assert notes_of(exc) == ["while processing 'genotypes'"]

    @pytest.mark.parametrize("name", STRING_FUNCS)
    def test_lone_surrogate_raises_unicode_encode_error(self, name):
        with pytest.raises(UnicodeEncodeError) as info:
            func(name)(["AA", "A\ud800"], 1)
        assert notes_of(info.value) == ["while processing 'genotypes'"]

    @pytest.mark.parametrize("name", STRING_FUNCS)
    @pytest.mark.parametrize(
        "make",
        [
            lambda v: tuple(v),
            lambda v: np.array(v),  # items are numpy.str_, a str subclass
            lambda v: [StrSub(s) for s in v],
            lambda v: BrokenLenSeq(v),
        ],
        ids=["tuple", "numpy str array", "str subclass items", "len() fails"],
    )
    def test_accepted_sequences(self, name, make):
        values = VALID_FIRST[name]()
        np.testing.assert_array_equal(func(name)(make(values), 1), CHAIN_AT_1)

    @pytest.mark.parametrize("name", STRING_FUNCS)
    @pytest.mark.parametrize("empty", [[], (), b"", bytearray()], ids=repr)
    def test_empty_sequences_give_no_edges(self, name, empty):
        out = func(name)(empty, 5)
        assert out.shape == (0, 2)


# ---------------------------------------------------------------------------
# Conversion of cutoff
# ---------------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise ArithmeticError("index exploded")


class IntSub(int):
    pass


class TestCutoffConversion:
    @pytest.mark.parametrize("name", ALL_FUNCS)
    @pytest.mark.parametrize(
        "cutoff",
        [1, True, np.int64(1), np.uint8(1), Index(1), IntSub(1)],
        ids=["int", "True", "np.int64", "np.uint8", "__index__", "int subclass"],
    )
    def test_integer_like_values_accepted(self, name, cutoff):
        np.testing.assert_array_equal(func(name)(VALID_FIRST[name](), cutoff), CHAIN_AT_1)

    @pytest.mark.parametrize("name", ALL_FUNCS)
    def test_false_is_zero(self, name):
        f = func(name)
        np.testing.assert_array_equal(f(VALID_FIRST[name](), False), f(VALID_FIRST[name](), 0))

    @pytest.mark.parametrize("name", ["hamming_neighbors_packed", *STRING_FUNCS])
    @pytest.mark.parametrize("cutoff", [U64_MAX, np.uint64(U64_MAX), Index(U64_MAX)], ids=["int", "np.uint64", "index"])
    def test_largest_unsigned_value_accepted(self, name, cutoff):
        out = func(name)(VALID_FIRST[name](), cutoff)
        np.testing.assert_array_equal(out, [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]])

    @pytest.mark.parametrize("name", ALL_FUNCS)
    @pytest.mark.parametrize(
        "cutoff, exc_type",
        [
            (-1, OverflowError),
            (2**64, OverflowError),
            (-(2**70), OverflowError),
            (Index(-1), OverflowError),
            (Index(2**64), OverflowError),
            (1.0, TypeError),
            (None, TypeError),
            ("1", TypeError),
            (np.float64(1.0), TypeError),
            (BadIndex(), ArithmeticError),
        ],
        ids=["-1", "2**64", "-2**70", "index -1", "index 2**64", "1.0", "None", "str", "np.float64", "bad __index__"],
    )
    def test_refused_with_note(self, name, cutoff, exc_type):
        with pytest.raises(exc_type) as info:
            func(name)(VALID_FIRST[name](), cutoff)
        assert type(info.value) is exc_type
        assert notes_of(info.value) == ["while processing 'cutoff'"]

    @pytest.mark.parametrize("name", ALL_FUNCS)
    def test_type_error_text_is_the_interpreters(self, name):
        import operator

        with pytest.raises(TypeError) as expected:
            operator.index(1.5)
        with pytest.raises(TypeError) as info:
            func(name)(VALID_FIRST[name](), 1.5)
        assert str(info.value) == str(expected.value)

    def test_exception_cause_is_kept(self):
        class Chained:
            def __index__(self):
                try:
                    raise KeyError("inner")
                except KeyError as e:
                    raise ValueError("outer") from e

        with pytest.raises(ValueError, match="outer") as info:
            func("hamming_neighbors_packed")(VALID_FIRST["hamming_neighbors_packed"](), Chained())
        assert isinstance(info.value.__cause__, KeyError)
        assert notes_of(info.value) == ["while processing 'cutoff'"]

    def test_existing_notes_are_kept(self):
        class Noted:
            def __index__(self):
                e = ValueError("noted")
                e.add_note("first note")
                raise e

        with pytest.raises(ValueError) as info:
            func("codon_neighbors")(["AA"], Noted())
        assert notes_of(info.value) == ["first note", "while processing 'cutoff'"]

    def test_unaddable_note_still_raises_the_original_error(self):
        # add_note refuses when __notes__ is not a list; the conversion error must
        # still come through unchanged, not the add_note failure.
        class Unnotable:
            def __index__(self):
                e = LookupError("original")
                e.__notes__ = ("frozen",)
                raise e

        with pytest.raises(LookupError, match="original") as info:
            func("hamming_neighbors_packed")(VALID_FIRST["hamming_neighbors_packed"](), Unnotable())
        assert type(info.value) is LookupError
        assert info.value.__notes__ == ("frozen",)


# ---------------------------------------------------------------------------
# Order of the checks and kernel errors
# ---------------------------------------------------------------------------

# (function, first argument, description) of inputs that the kernel itself refuses
KERNEL_REFUSED = [
    ("hamming_bitflip_neighbors", lambda: np.array([[0, 2]], np.uint8), "non-binary entry"),
    ("hamming_neighbors_strings", lambda: ["ab", "abc"], "unequal lengths"),
    ("codon_neighbors", lambda: ["AZ"], "invalid letter"),
]


class TestOrderOfChecks:
    @pytest.mark.parametrize("name", ALL_FUNCS)
    def test_first_parameter_error_wins_over_cutoff_error(self, name):
        with pytest.raises(TypeError) as info:
            func(name)(None, -1)
        assert notes_of(info.value) == [f"while processing '{FIRST_PARAM[name]}'"]

    @pytest.mark.parametrize("name, make, _", KERNEL_REFUSED, ids=[c[2] for c in KERNEL_REFUSED])
    def test_cutoff_error_wins_over_kernel_error(self, name, make, _):
        with pytest.raises(OverflowError) as info:
            func(name)(make(), -1)
        assert notes_of(info.value) == ["while processing 'cutoff'"]

    @pytest.mark.parametrize("name, make, _", KERNEL_REFUSED, ids=[c[2] for c in KERNEL_REFUSED])
    def test_kernel_errors_are_value_errors_without_note(self, name, make, _):
        with pytest.raises(ValueError) as info:
            func(name)(make(), 1)
        assert type(info.value) is ValueError
        assert notes_of(info.value) is None

    def test_bitflip_cutoff_error_has_no_note(self):
        with pytest.raises(ValueError) as info:
            func("hamming_bitflip_neighbors")(np.zeros((2, 2), np.uint8), 3)
        assert notes_of(info.value) is None


# ---------------------------------------------------------------------------
# Nothing is retained after a failure
# ---------------------------------------------------------------------------


def _refcount_cases():
    arr = np.array([[0, 2], [1, 1]], np.uint8)
    ok = np.array([[0, 1], [1, 1]], np.uint8)
    bad_item = object()
    strs = ["AA", "AZ", "AC"]
    uneven = ["AAA", "AA"]
    idx = Index(-5)
    bad_idx = BadIndex()
    return [
        ("packed, bad cutoff", "hamming_neighbors_packed", [ok, idx]),
        ("packed, raising __index__", "hamming_neighbors_packed", [ok, bad_idx]),
        ("bitflip, non-binary", "hamming_bitflip_neighbors", [arr, 1]),
        ("bitflip, cutoff too big", "hamming_bitflip_neighbors", [arr, 7]),
        ("bitflip, bad cutoff", "hamming_bitflip_neighbors", [ok, idx]),
        ("strings, uneven", "hamming_neighbors_strings", [uneven, 1]),
        ("strings, bad item", "hamming_neighbors_strings", [["AA", bad_item], 1]),
        ("strings, bad cutoff", "hamming_neighbors_strings", [strs, 1.5]),
        ("codon, bad letter", "codon_neighbors", [strs, 1]),
        ("codon, uneven", "codon_neighbors", [uneven, 1]),
        ("codon, bad cutoff", "codon_neighbors", [["AA", "AC"], bad_idx]),
        ("packed, bad first", "hamming_neighbors_packed", [bad_item, 1]),
        ("codon, binding error", "codon_neighbors", [strs, 1, bad_item]),
    ]


class TestNoReferencesLeft:
    @pytest.mark.parametrize("case", range(13), ids=[c[0] for c in _refcount_cases()])
    def test_refcounts_unchanged_after_errors(self, case):
        _, name, args = _refcount_cases()[case]
        f = func(name)
        # Small ints and floats are shared interpreter-wide; watch only the objects
        # this case owns (arrays, lists, their items, __index__ objects).
        watched = [a for a in args if not isinstance(a, (int, float))]
        for a in args:
            if isinstance(a, list):
                watched.extend(a)
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(50):
            with pytest.raises(BaseException) as info:
                f(*args)
            assert isinstance(info.value, Exception)
            del info
        after = [sys.getrefcount(o) for o in watched]
        assert after == before

    @pytest.mark.parametrize("name", ALL_FUNCS)
    def test_refcounts_unchanged_after_success(self, name):
        a = VALID_FIRST[name]()
        items = list(a) if isinstance(a, list) else []
        before = [sys.getrefcount(o) for o in [a, *items]]
        for _ in range(50):
            func(name)(a, 1)
        assert [sys.getrefcount(o) for o in [a, *items]] == before
