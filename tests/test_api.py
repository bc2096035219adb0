"""genograph.neighbors / count_neighbors / components against a brute-force oracle, for every option and input kind."""

from __future__ import annotations

import numpy as np
import pytest

import genograph
from oracle import CODON_LOOKUP



# -- the oracle: every pair by a Python loop ---------------------------------


def distance(a: bytes, b: bytes, metric: str) -> int:
    if metric == "hamming":
        return sum(x != y for x, y in zip(a, b))
    return int(sum(CODON_LOOKUP[x, y] for x, y in zip(a, b)))


def oracle(query, cutoff, metric="hamming", reference=None, groups=None, reference_groups=None,
           directed=True, lengths="error"):
    """(pairs, distances) of every pair within the cutoff, sorted by first then second index."""
    q = [s.encode() if isinstance(s, str) else bytes(s) for s in query]
    r = q if reference is None else [s.encode() if isinstance(s, str) else bytes(s) for s in reference]
    gq = [0] * len(q) if groups is None else list(groups)
    gr = gq if reference is None else ([0] * len(r) if reference_groups is None else list(reference_groups))
    pairs, dists = [], []
    for i, a in enumerate(q):
        for j, b in enumerate(r):
            if reference is None and (i == j or (not directed and j < i)):
                continue
            if gq[i] != gr[j] or len(a) != len(b):
                continue
            d = distance(a, b, metric)
            if d <= cutoff:
                pairs.append((i, j))
                dists.append(d)
    return np.array(pairs, dtype=np.int64).reshape(-1, 2), np.array(dists, dtype=np.int64)


def oracle_roots(n, pairs):
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for i, j in pairs.tolist():
        a, b = find(i), find(j)
        parent[max(a, b)] = min(a, b)
    return np.array([find(i) for i in range(n)], dtype=np.int64)


# -- seeded inputs -------------------------------------------------------------


def mutants(rng, n, length, alphabet, rate=0.25, ancestors=4):
    base = rng.integers(0, len(alphabet), size=(ancestors, length))
    rows = base[rng.integers(0, ancestors, size=n)]
    flips = rng.random(rows.shape) < rate
    rows = np.where(flips, rng.integers(0, len(alphabet), size=rows.shape), rows)
    return ["".join(alphabet[k] for k in row) for row in rows]


def mixed_lengths(rng, n, alphabet, lengths=(4, 5, 6)):
    out = []
    for k in rng.choice(lengths, size=n):
        out.extend(mutants(rng, 1, int(k), alphabet, ancestors=1))
    # Make repeats and near repeats likely.
    return out + out[: n // 4]


@pytest.fixture(params=["hamming", "codon"])
def metric(request):
    return request.param


@pytest.fixture
def sequences(rng, metric):
    alphabet = "ACGT" if metric == "hamming" else "ACDEKLMSTVW*"
    return mutants(rng, 40, 7, alphabet)


def assert_pairs(result, expected_pairs, expected_distances=None):
    np.testing.assert_array_equal(result.pairs, expected_pairs)
    assert result.pairs.dtype == np.int64 and result.pairs.shape[1] == 2
    if expected_distances is not None:
        np.testing.assert_array_equal(result.distances.astype(np.int64), expected_distances)


# -- all pairs -----------------------------------------------------------------


class TestNeighbors:
    @pytest.mark.parametrize("cutoff", [0, 1, 2, 4])
    def test_default_matches_oracle(self, sequences, metric, cutoff):
        result = genograph.neighbors(sequences, cutoff, metric=metric)
        assert_pairs(result, oracle(sequences, cutoff, metric)[0])
        assert result.distances is None and result.n == len(sequences) and result.directed

    @pytest.mark.parametrize("directed", [True, False])
    def test_distances_and_direction(self, sequences, metric, directed):
        result = genograph.neighbors(sequences, 3, metric=metric, distances=True, directed=directed)
        pairs, dists = oracle(sequences, 3, metric, directed=directed)
        assert_pairs(result, pairs, dists)
        assert result.distances.dtype == np.uint8

    def test_reference(self, rng, sequences, metric):
        queries, reference = sequences[:15], sequences[10:] + [sequences[0]]
        result = genograph.neighbors(queries, 2, metric=metric, reference=reference, distances=True)
        pairs, dists = oracle(queries, 2, metric, reference=reference)
        assert_pairs(result, pairs, dists)
        assert result.n == 15 and result.n_reference == len(reference)
        # Equal sequences are paired in query mode.
        assert [0, len(reference) - 1] in result.pairs.tolist()

    def test_threads_and_progress_callback(self, sequences, metric):
        calls = []
        result = genograph.neighbors(sequences, 2, metric=metric, threads=2, progress=lambda d, t: calls.append((d, t)))
        assert_pairs(result, oracle(sequences, 2, metric)[0])
        # The search reports at most about ten times a second: a quick call may not report at all.
        assert all(0 <= d <= t for d, t in calls)

    def test_unique(self, rng):
        seqs = mutants(rng, 30, 5, "AC", rate=0.1)
        result = genograph.neighbors(seqs, 1, unique=True)
        distinct, inverse, counts = np.unique(seqs, return_inverse=True, return_counts=True)
        np.testing.assert_array_equal(result.names, distinct)
        np.testing.assert_array_equal(result.inverse, inverse.reshape(-1))
        np.testing.assert_array_equal(result.counts, counts)
        assert_pairs(result, oracle(distinct.tolist(), 1)[0])
        assert result.n == len(distinct) < len(seqs)

    @pytest.mark.parametrize(
        "seqs",
        [
            ["CAS", "CASS", "CAT", "CA", "CASS", "CAS", "C", "CASS"],  # prefixes of each other, several lengths
            ["ÅAA", "AAÅ", "AAA", "zAA", "ÅAA", "\u4e00AA", "AAA"],     # characters of one, two and three bytes
        ],
        ids=["prefixes", "unicode"],
    )
    def test_unique_orders_as_numpy_unique(self, seqs):
        result = genograph.neighbors(seqs, 1, unique=True, lengths="group")
        distinct, first, inverse, counts = np.unique(np.array(seqs), return_index=True, return_inverse=True,
                                                     return_counts=True)
        assert result.names.tolist() == distinct.tolist()
        np.testing.assert_array_equal(result.inverse, inverse.reshape(-1))
        np.testing.assert_array_equal(result.counts, counts)
        genes = np.array(["V2", "V1"] * 4)[: len(seqs)]
        grouped = genograph.neighbors(seqs, 1, unique=True, lengths="group", groups=genes)
        # Distinct (gene, sequence) pairs, in the order of the pairs.
        pairs = sorted(set(zip(genes.tolist(), seqs)))
        assert grouped.names.tolist() == [text for _, text in pairs]
        assert grouped.inverse.tolist() == [pairs.index(pair) for pair in zip(genes.tolist(), seqs)]

    def test_unique_matrix_rows_in_numpy_order(self, rng):
        # Rows of bytes 0 to 255, zero bytes at their ends included: as np.unique(axis=0) sorts them.
        rows = rng.integers(0, 4, size=(300, 6), dtype=np.uint8) * 85
        rows[::7, -2:] = 0
        rows[100:120] = rows[:20]
        result = genograph.neighbors(rows, 1, unique=True)
        distinct, inverse, counts = np.unique(rows, axis=0, return_inverse=True, return_counts=True)
        np.testing.assert_array_equal(distinct[result.inverse], rows)
        np.testing.assert_array_equal(result.inverse, inverse.reshape(-1))
        np.testing.assert_array_equal(result.counts, counts)

    def test_unique_binary_matrix_uses_distinct_rows(self, rng):
        rows = rng.integers(0, 2, size=(200, 12), dtype=np.uint8)
        result = genograph.neighbors(rows, 2, unique=True)
        distinct = np.unique(rows, axis=0)
        np.testing.assert_array_equal(result.pairs, oracle(list(map(bytes, distinct)), 2)[0])
        np.testing.assert_array_equal(distinct[result.inverse], rows)

    @pytest.mark.parametrize("shape", [(70000, 17), (3000, 20)])
    def test_binary_matrix_with_repeats_keeps_repeat_pairs(self, rng, shape):
        # Repeated rows are paired at any cutoff, whichever kernel runs.
        rows = rng.integers(0, 2, size=shape, dtype=np.uint8)
        rows[1] = rows[0]
        result = genograph.neighbors(rows, 2)
        np.testing.assert_array_equal(result.pairs, genograph.hamming_neighbors_packed(rows, 2))
        assert [0, 1] in result.pairs[:5].tolist()

    def test_full_hypercube_at_cutoff_two(self):
        rows = ((np.arange(2**16)[:, None] >> np.arange(16)) & 1).astype(np.uint8)
        result = genograph.neighbors(rows, 2)
        np.testing.assert_array_equal(result.pairs, genograph.hamming_neighbors_packed(rows, 2))

    def test_lengths_group(self, rng, metric):
        seqs = mixed_lengths(rng, 30, "ACGT" if metric == "hamming" else "ACDEKLM")
        result = genograph.neighbors(seqs, 2, metric=metric, lengths="group", distances=True)
        assert_pairs(result, *oracle(seqs, 2, metric))

    def test_groups_and_lengths_together(self, rng):
        seqs = mixed_lengths(rng, 30, "AC")
        groups = rng.choice(np.array(["TRBV1", "TRBV2", "TRBV3"]), size=len(seqs))
        result = genograph.neighbors(seqs, 2, groups=groups, lengths="group", directed=False)
        assert_pairs(result, oracle(seqs, 2, groups=groups.tolist(), directed=False)[0])

    def test_groups_with_reference(self, rng):
        seqs = mutants(rng, 30, 5, "AC")
        groups = rng.integers(0, 3, size=30)
        result = genograph.neighbors(seqs[:12], 1, reference=seqs[12:], groups=groups[:12],
                                     reference_groups=groups[12:])
        expected = oracle(seqs[:12], 1, reference=seqs[12:], groups=groups[:12], reference_groups=groups[12:])[0]
        assert_pairs(result, expected)

    def test_groups_of_mixed_object_labels(self):
        seqs = ["AA", "AT", "TT", "TA"]
        result = genograph.neighbors(seqs, 1, groups=np.array([None, "x", None, 3], dtype=object))
        assert result.pairs.tolist() == []
        result = genograph.neighbors(seqs, 2, groups=np.array([None, "x", None, "x"], dtype=object))
        assert result.pairs.tolist() == [[0, 2], [1, 3], [2, 0], [3, 1]]

    def test_empty_and_single(self):
        for data in ([], ["ACGT"], np.zeros((0, 5), np.uint8)):
            result = genograph.neighbors(data, 1, distances=True)
            assert result.pairs.shape == (0, 2) and result.n == len(data)

    def test_lowercase_codon_is_uppercased(self, sequences):
        codon = [s.replace("*", "W") for s in sequences]
        lower = [s.lower() for s in codon]
        np.testing.assert_array_equal(
            genograph.neighbors(lower, 2, metric="codon").pairs, genograph.neighbors(codon, 2, metric="codon").pairs
        )

    def test_hamming_is_case_sensitive(self):
        assert genograph.neighbors(["acgt", "ACGT"], 0).pairs.tolist() == []


@pytest.mark.parametrize("seed", range(4))
def test_combined_labels_number_tuples_in_order(seed):
    # One code per tuple of labels across the sides, numbered as a sort of
    # the tuples would number them: narrow columns (lengths) and wide ones.
    from genograph._inputs import combined_labels

    rng = np.random.default_rng(seed)
    sizes = [int(rng.integers(0, 400)), int(rng.integers(0, 50))][: 1 + seed % 2]
    scales = [1, 10**15, 3][: 1 + seed % 3]
    parts = [[rng.integers(-5, 6, size) * scale for scale in scales] for size in sizes]
    stacked = np.stack([np.concatenate([side[k] for side in parts]) for k in range(len(scales))], axis=1)
    _, expected = np.unique(stacked, axis=0, return_inverse=True)
    np.testing.assert_array_equal(np.concatenate(combined_labels(parts)), expected.reshape(-1))


class TestMaxEdges:
    def test_raises_before_storing(self, sequences):
        total = len(oracle(sequences, 3)[0])
        with pytest.raises(genograph.TooManyEdgesError, match=f"{total:,} pairs, more than max_edges={total - 1:,}"):
            genograph.neighbors(sequences, 3, max_edges=total - 1)
        assert isinstance(genograph.TooManyEdgesError("x"), ValueError)

    def test_undirected_counts_each_pair_once(self, sequences):
        pairs = oracle(sequences, 3, directed=False)[0]
        result = genograph.neighbors(sequences, 3, directed=False, max_edges=len(pairs))
        assert_pairs(result, pairs)
        with pytest.raises(genograph.TooManyEdgesError):
            genograph.neighbors(sequences, 3, directed=False, max_edges=len(pairs) - 1)


# -- input kinds ---------------------------------------------------------------


WORDS = ["CASSL", "CASSF", "CATSF", "GGGGG", "CASSL"]
EXPECTED = oracle(WORDS, 1)[0]


def _series():
    pandas = pytest.importorskip("pandas")
    return pandas.Series(WORDS, index=[f"r{i}" for i in range(5)])


INPUT_KINDS = {
    "list": lambda: list(WORDS),
    "tuple": lambda: tuple(WORDS),
    "numpy str": lambda: np.array(WORDS),
    "numpy bytes": lambda: np.array([w.encode() for w in WORDS]),
    "numpy object": lambda: np.array(WORDS, dtype=object),
    "pandas series": _series,
    "pandas string series": lambda: _series().astype("string"),
    "uint8 matrix": lambda: np.frombuffer("".join(WORDS).encode(), dtype=np.uint8).reshape(5, 5),
    "non-contiguous matrix": lambda: np.frombuffer(("".join(w + "x" for w in WORDS)).encode(), np.uint8)
    .reshape(5, 6)[:, :5],
    "sequences": lambda: genograph.Sequences(list(WORDS), np.array(["a", "b", "c", "d", "e"])),
}


class TestInputKinds:
    @pytest.mark.parametrize("kind", INPUT_KINDS)
    @pytest.mark.parametrize("path", ["native", "search"])
    def test_every_kind_gives_the_same_pairs(self, kind, path):
        data = INPUT_KINDS[kind]()
        result = genograph.neighbors(data, 1, distances=(path == "search"))
        np.testing.assert_array_equal(result.pairs, EXPECTED)
        if path == "search":
            np.testing.assert_array_equal(result.distances, oracle(WORDS, 1)[1])

    @pytest.mark.parametrize("kind", ["pandas series", "sequences"])
    def test_names_come_along(self, kind):
        data = INPUT_KINDS[kind]()
        names = data.index.to_numpy() if kind == "pandas series" else data.names
        np.testing.assert_array_equal(genograph.neighbors(data, 1).names, names)

    @pytest.mark.parametrize("kind", ["list", "numpy str", "numpy bytes", "uint8 matrix", "pandas series"])
    def test_codon_on_every_kind(self, kind):
        data = INPUT_KINDS[kind]()
        np.testing.assert_array_equal(genograph.neighbors(data, 2, metric="codon").pairs, oracle(WORDS, 2, "codon")[0])

    def test_bool_matrix(self, rng):
        rows = rng.random((30, 9)) < 0.5
        np.testing.assert_array_equal(genograph.neighbors(rows, 2).pairs,
                                      genograph.hamming_neighbors_packed(rows.astype(np.uint8), 2))

    def test_unequal_bytes_and_unicode_arrays_group_by_length(self):
        words = ["AC", "ACG", "AG", "TCG"]
        for data in (np.array(words), np.array([w.encode() for w in words])):
            result = genograph.neighbors(data, 1, lengths="group")
            assert result.pairs.tolist() == [[0, 2], [1, 3], [2, 0], [3, 1]]

    def test_non_ascii_strings_count_bytes(self):
        result = genograph.neighbors(["é", "e", "ab"], 1, lengths="group", distances=True)
        # 'é' is two UTF-8 bytes: grouped with 'ab', at distance 2.
        assert result.pairs.tolist() == []
        assert genograph.neighbors(["é", "ab"], 2).pairs.tolist() == [[0, 1], [1, 0]]

    def test_unequal_bytes_arrays_compare_their_bytes(self):
        # b"\xe9" is one byte (two as the UTF-8 of 'é'): grouped with b"A", at distance 1 from it.
        data = np.array([b"\xe9", b"AB", b"A", b"\xe9B"])
        result = genograph.neighbors(data, 1, lengths="group", distances=True)
        assert result.pairs.tolist() == [[0, 2], [1, 3], [2, 0], [3, 1]]
        assert result.distances.tolist() == [1, 1, 1, 1]
        assert genograph.neighbors(data, 1, lengths="group", unique=True).pairs.tolist() == [[0, 2], [1, 3], [2, 0], [3, 1]]
        assert genograph.count_neighbors(data, 1, lengths="group").tolist() == [1, 1, 1, 1]
        with pytest.raises(ValueError, match=r"sequence 1 \('AB'\) has length 2, but sequence 0 has length 1"):
            genograph.neighbors(data[:2], 2)


# -- counts and components -----------------------------------------------------


class TestCountsAndComponents:
    def test_count_neighbors(self, sequences, metric):
        pairs = oracle(sequences, 2, metric)[0]
        degrees = genograph.count_neighbors(sequences, 2, metric=metric)
        np.testing.assert_array_equal(degrees, np.bincount(pairs[:, 0], minlength=len(sequences)))
        assert degrees.dtype == np.int64

    def test_count_neighbors_against_reference_with_groups(self, rng):
        seqs = mixed_lengths(rng, 30, "AC")
        groups = rng.integers(0, 2, size=len(seqs))
        q, r = slice(0, 10), slice(10, None)
        degrees = genograph.count_neighbors(seqs[q], 2, reference=seqs[r], groups=groups[q],
                                            reference_groups=groups[r], lengths="group")
        pairs = oracle(seqs[q], 2, reference=seqs[r], groups=groups[q], reference_groups=groups[r])[0]
        np.testing.assert_array_equal(degrees, np.bincount(pairs[:, 0], minlength=10))

    def test_count_neighbors_unique_maps_back(self, rng):
        seqs = mutants(rng, 30, 4, "AC", rate=0.1)
        distinct, inverse = np.unique(seqs, return_inverse=True)
        pairs = oracle(distinct.tolist(), 1)[0]
        expected = np.bincount(pairs[:, 0], minlength=len(distinct))[inverse.reshape(-1)]
        np.testing.assert_array_equal(genograph.count_neighbors(seqs, 1, unique=True), expected)

    @pytest.mark.parametrize("unique", [False, True])
    def test_components(self, sequences, metric, unique):
        pairs = oracle(sequences, 2, metric)[0]
        found = genograph.components(sequences, 2, metric=metric, unique=unique)
        expected = genograph.Components.from_roots(oracle_roots(len(sequences), pairs))
        np.testing.assert_array_equal(found.labels, expected.labels)
        np.testing.assert_array_equal(found.sizes, expected.sizes)
        assert found.labels[0] == 0 and found.sizes.sum() == len(sequences)

    def test_components_with_lengths_group(self, rng):
        seqs = mixed_lengths(rng, 30, "AC")
        found = genograph.components(seqs, 1, lengths="group")
        expected = genograph.Components.from_roots(oracle_roots(len(seqs), oracle(seqs, 1)[0]))
        np.testing.assert_array_equal(found.labels, expected.labels)

    def test_result_components_and_degrees(self, sequences):
        for directed in (True, False):
            result = genograph.neighbors(sequences, 2, directed=directed)
            pairs = oracle(sequences, 2)[0]
            np.testing.assert_array_equal(result.degrees(), np.bincount(pairs[:, 0], minlength=len(sequences)))
            np.testing.assert_array_equal(result.components().labels,
                                          genograph.components(sequences, 2).labels)

    def test_components_of_a_long_path(self):
        # A path whose smallest member sits at the far end needs many label updates.
        n = 3000
        order = np.arange(n)[::-1]
        result = genograph.Neighbors(
            pairs=np.stack([order[:-1], order[1:]], axis=1).astype(np.int64), distances=None, names=None, n=n,
            directed=False,
        )
        found = result.components()
        assert found.n_components == 1 and found.sizes.tolist() == [n]


def test_package_names_load_on_first_use(run_python):
    # `import genograph` loads the native module alone; each name of the
    # Python layer, the streamed writer's included, loads its module when used.
    result = run_python(
        """
        import sys
        import genograph
        assert sorted(m for m in sys.modules if m.startswith(("genograph", "numpy"))) == [
            "genograph", "genograph._native"], sorted(sys.modules)
        from genograph import stream
        assert genograph.write_neighbors is stream.write_neighbors
        assert genograph.read_neighbors is stream.read_neighbors
        missing = [name for name in genograph.__all__ if getattr(genograph, name, None) is None]
        assert not missing, missing
        assert set(genograph.__all__) <= set(dir(genograph))
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("module", ["genograph.api", "genograph.result", "genograph.readers"])
def test_docstring_examples_run(module):
    import doctest
    import importlib

    pytest.importorskip("scipy")
    pytest.importorskip("networkx")
    pytest.importorskip("igraph")
    failures, tried = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert tried > 0 and failures == 0


class TestProgress:
    def test_bar_appears_only_after_the_delay(self, monkeypatch, capsys):
        from genograph import _progress

        monkeypatch.setitem(__import__("sys").modules, "tqdm", None)  # the plain stderr line
        bar = _progress.StderrProgress()
        bar(1, 10)
        assert capsys.readouterr().err == ""
        monkeypatch.setattr(_progress, "DELAY_SECONDS", 0.0)
        with _progress.StderrProgress() as bar:
            bar(5, 10)
        assert capsys.readouterr().err == "\rgenograph: 5/10 rows (50%)\n"

    def test_tqdm_bar(self, monkeypatch, capsys):
        pytest.importorskip("tqdm")
        from genograph import _progress

        monkeypatch.setattr(_progress, "DELAY_SECONDS", 0.0)
        with _progress.StderrProgress() as bar:
            bar(5, 10)
            bar(10, 10)
        assert "10/10" in capsys.readouterr().err

    @pytest.mark.parametrize("function", [genograph.neighbors, genograph.count_neighbors, genograph.components])
    def test_progress_true_runs(self, function, sequences):
        found = function(sequences, 1, progress=True)
        expected = function(sequences, 1)
        if isinstance(found, genograph.Components):
            np.testing.assert_array_equal(found.labels, expected.labels)
        else:
            np.testing.assert_array_equal(getattr(found, "pairs", found), getattr(expected, "pairs", expected))
