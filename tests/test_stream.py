"""write_neighbors / read_neighbors: a Parquet dataset equal to the in-memory result.

The in-memory native search is the reference; the datasets are read back file
by file in name order, never sorted.
"""

from __future__ import annotations

import hashlib
import json
import re
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

import genograph  # noqa: E402
from genograph import _search  # noqa: E402
from genograph import stream  # noqa: E402
from genograph.stream import _as_rows, read_neighbors, write_neighbors  # noqa: E402

from support import LABEL_CASES, clustered_rows, label_case  # noqa: E402

AMINO = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY*", dtype=np.uint8)


def _binary(seed: int, n: int = 260, length: int = 14) -> np.ndarray:
    return clustered_rows(np.random.default_rng(seed), n, length, alphabet=2, max_mutations=3)


def _proteins(seed: int, n: int = 120, length: int = 6) -> list[str]:
    letters = clustered_rows(np.random.default_rng(seed), n, length, alphabet=len(AMINO), max_mutations=2)
    return [AMINO[row].tobytes().decode() for row in letters]


def _files(path):
    return sorted(path.glob("part-*.parquet"))


CASES = {
    "hamming directed": (lambda: _binary(1), 3, {"metric": "hamming"}),
    "hamming undirected": (lambda: _binary(2), 3, {"metric": "hamming", "directed": False}),
    "codon directed": (lambda: _proteins(3), 4, {"metric": "codon"}),
    "codon undirected": (lambda: _proteins(4), 4, {"metric": "codon", "directed": False}),
    "strings with groups": (lambda: _proteins(5), 3, {"groups": np.arange(120) % 4}),
    "query": (lambda: _binary(6, n=80), 3, {"reference": _binary(7, n=200)}),
}


def _pandas_series():
    pd = pytest.importorskip("pandas")
    proteins = _proteins(16, n=60)
    return pd.Series(proteins, index=[f"r{i}" for i in range(60)]), 3, {}


# Inputs that only the in-memory search's normaliser used to take: genotypes, cutoff, options.
INPUT_CASES = {
    "codon lowercase": lambda: ([p.lower() if i % 2 else p for i, p in enumerate(_proteins(16, n=60))], 3,
                                {"metric": "codon"}),
    "gene names as groups": lambda: (_proteins(16, n=60), 3,
                                     {"groups": np.array(["TRBV1", "TRBV2", "TRBV30"], dtype=object)[np.arange(60) % 3]}),
    "pandas series": _pandas_series,
    "bool matrix": lambda: (_binary(17, n=80) == 1, 3, {}),
    "object array": lambda: (np.array(_proteins(16, n=60), dtype=object), 3, {"directed": False}),
    "reader result": lambda: (genograph.Sequences(_proteins(16, n=60)), 3, {"reference": _proteins(18, n=40)}),
}


class TestDataset:
    @pytest.mark.parametrize("case", CASES)
    @pytest.mark.parametrize("tile_rows", [None, 1, 19, 100_000])
    def test_equals_in_memory_result(self, tmp_path, case, tile_rows):
        make, cutoff, options = CASES[case]
        data = make()
        native = dict(options)
        if native.get("reference") is not None:
            native["reference"] = _as_rows(native["reference"])
        pairs, dist = _search.neighbors(*_as_rows(data), cutoff, distances=True, **native)
        written = write_neighbors(data, cutoff, tmp_path / "edges", distances=True, tile_rows=tile_rows, **options)
        got, got_dist = read_neighbors(tmp_path / "edges")
        np.testing.assert_array_equal(got, pairs)
        np.testing.assert_array_equal(got_dist, dist)
        assert got_dist.dtype == dist.dtype
        assert written.edges == len(pairs)
        assert written.files == _files(tmp_path / "edges")

    @pytest.mark.parametrize("case", LABEL_CASES)
    @pytest.mark.parametrize("tile_rows", [None, 23])
    def test_labels_and_lengths_as_in_memory(self, tmp_path, case, tile_rows):
        data, options = label_case(case)
        expected = genograph.neighbors(data, 2, distances=True, **options)
        assert len(expected.pairs) > len(data)
        write_neighbors(data, 2, tmp_path / "edges", distances=True, tile_rows=tile_rows, **options)
        got, got_dist = read_neighbors(tmp_path / "edges")
        np.testing.assert_array_equal(got, expected.pairs)
        np.testing.assert_array_equal(got_dist, expected.distances)

    def test_files_are_row_blocks_each_sorted(self, tmp_path, monkeypatch):
        monkeypatch.setattr(stream, "PART_EDGES", 100)
        data = _binary(8)
        write_neighbors(data, 3, tmp_path / "edges", tile_rows=40)
        files = _files(tmp_path / "edges")
        assert len(files) > 5
        last = (-1, -1)
        for file in files:
            table = pq.read_table(file)
            assert table.schema.names == ["source", "target"]
            assert [field.type for field in table.schema] == [pa.int64(), pa.int64()]
            edges = np.stack([table.column(name).to_numpy() for name in ("source", "target")], axis=1)
            assert len(edges) <= 100
            keys = [tuple(edge) for edge in edges.tolist()]
            assert keys == sorted(keys) and keys[0] > last
            last = keys[-1]

    def test_planned_tiles_follow_the_density(self, tmp_path, monkeypatch):
        # A dense cluster (every row within the cutoff of every other) after sparse rows:
        # with every row sampled, no tile holds more than half the budget.
        monkeypatch.setattr(stream, "TILE_EDGES", 400)
        rng = np.random.default_rng(15)
        sparse = rng.integers(0, 2, size=(150, 40), dtype=np.uint8)
        dense = np.repeat(rng.integers(0, 2, size=(1, 40), dtype=np.uint8), 60, axis=0)
        data = np.concatenate([sparse, dense, sparse[:50] ^ 1])
        pairs, _ = _search.neighbors(*_as_rows(data), 2)
        write_neighbors(data, 2, tmp_path / "edges")
        sizes = [pq.ParquetFile(file).metadata.num_rows for file in _files(tmp_path / "edges")]
        assert max(sizes) <= 200 and sum(sizes) == len(pairs)
        np.testing.assert_array_equal(read_neighbors(tmp_path / "edges")[0], pairs)

    @pytest.mark.parametrize("case", ["hamming directed", "strings with groups", "query"])
    def test_tiles_planned_from_a_few_sampled_rows(self, tmp_path, monkeypatch, case):
        monkeypatch.setattr(stream, "SAMPLE_ROWS", 5)
        monkeypatch.setattr(stream, "TILE_EDGES", 300)
        make, cutoff, options = CASES[case]
        data = make()
        native = dict(options)
        if native.get("reference") is not None:
            native["reference"] = _as_rows(native["reference"])
        pairs, _ = _search.neighbors(*_as_rows(data), cutoff, **native)
        written = write_neighbors(data, cutoff, tmp_path / "edges", **options)
        assert len(written.files) > 1
        np.testing.assert_array_equal(read_neighbors(tmp_path / "edges")[0], pairs)

    @pytest.mark.parametrize(("cutoff", "dtype"), [(255, pa.uint8()), (256, pa.uint16()), (70_000, pa.uint32())])
    def test_distance_column_is_the_smallest_unsigned_type(self, tmp_path, cutoff, dtype):
        write_neighbors(["AAAA", "AAAT", "TTTT"], cutoff, tmp_path / "edges", distances=True)
        (file,) = _files(tmp_path / "edges")
        assert pq.read_schema(file).field("distance").type == dtype
        pairs, dist = read_neighbors(tmp_path / "edges")
        assert pairs.tolist() == [[0, 1], [0, 2], [1, 0], [1, 2], [2, 0], [2, 1]]
        assert dist.tolist() == [1, 4, 1, 3, 4, 3]

    def test_compact_encoding_and_description(self, tmp_path):
        write_neighbors(_binary(9), 2, tmp_path / "edges", distances=True)
        (file,) = _files(tmp_path / "edges")
        metadata = pq.ParquetFile(file).metadata
        column = metadata.row_group(0).column(0)
        assert column.compression == "ZSTD"
        assert "DELTA_BINARY_PACKED" in column.encodings
        assert "RLE_DICTIONARY" not in column.encodings
        description = json.loads(metadata.metadata[b"genograph"])
        assert description == {"cutoff": 2, "metric": "hamming", "directed": True, "query": False, "n": 260}

    def test_empty_input_gives_one_empty_file(self, tmp_path):
        written = write_neighbors(np.zeros((0, 4), np.uint8), 1, tmp_path / "edges", distances=True)
        assert (written.edges, written.n, len(written.files)) == (0, 0, 1)
        pairs, dist = read_neighbors(tmp_path / "edges")
        assert pairs.shape == (0, 2) and dist.shape == (0,)

    def test_no_pairs_at_all(self, tmp_path):
        written = write_neighbors(["AAA", "CCC", "GGG"], 1, tmp_path / "edges", tile_rows=1)
        assert written.edges == 0
        assert read_neighbors(tmp_path / "edges")[0].shape == (0, 2)

    def test_progress_callback_sees_every_tile(self, tmp_path):
        seen = []
        write_neighbors(_binary(10, n=50), 2, tmp_path / "edges", tile_rows=20,
                        progress=lambda done, total: seen.append((done, total)))
        assert seen == [(20, 50), (40, 50), (50, 50)]

    def test_progress_line_on_stderr(self, tmp_path, capsys):
        write_neighbors(_binary(10, n=50), 2, tmp_path / "edges", tile_rows=25, progress=True)
        lines = capsys.readouterr().err.splitlines()
        assert len(lines) == 2 and lines[-1].startswith("genograph: 50 of 50 rows")


def _greedy_tiles(degrees: np.ndarray, target: int) -> list[tuple[int, int]]:
    """The plan row by row: each block takes rows while their degrees add up to at most the target (one at least)."""
    tiles, start, n = [], 0, len(degrees)
    while start < n:
        stop, total = start, 0
        while stop < n and total + degrees[stop] <= target:
            total += degrees[stop]
            stop += 1
        tiles.append((start, max(stop, start + 1)))
        start = max(stop, start + 1)
    return tiles


class TestTilePlan:
    @pytest.mark.parametrize("seed", range(6))
    def test_regions_plan_as_the_rows_would(self, seed):
        # Degrees per region (zeros, one huge region, fractions) over row counts that do not divide evenly.
        rng = np.random.default_rng(seed)
        n = int(rng.integers(1, 3000))
        count = min(n, int(rng.integers(1, 60)))
        sampled = rng.choice([0.0, 0.4, 1.0, 3.0, 7.5, 40.0], size=count) * rng.integers(0, 3, size=count)
        sampled[rng.integers(count)] = 900.0
        rows = np.ceil(sampled[np.arange(n) * count // n]).astype(np.int64)
        plan = stream._SampledDegrees(n, sampled)
        assert plan.total() == rows.sum() and plan.largest() == rows.max()
        for target in (1, 5, 64, 1000, 10**6):
            assert plan.tiles(target) == _greedy_tiles(rows, target), target

    def test_no_rows_no_tiles(self):
        assert stream._SampledDegrees(0, np.zeros(0)).tiles(10) == []


class TestArguments:
    @pytest.mark.parametrize(
        ("kwargs", "error", "text"),
        [
            ({"cutoff": -1}, ValueError, "cutoff must be >= 0"),
            ({"cutoff": True}, TypeError, "cutoff must be a whole number >= 0, got True"),
            ({"cutoff": 1, "tile_rows": 0}, ValueError, "tile_rows must be a positive int"),
            ({"cutoff": 1, "groups": [1, 2]}, ValueError, "groups must have one label per sequence (3)"),
            ({"cutoff": 1, "groups": [1, 2, 3], "reference": ["AAA"]}, ValueError,
             "with a reference, groups needs reference_groups"),
            ({"cutoff": 1, "reference_groups": [1]}, ValueError, "reference_groups needs groups"),
            ({"cutoff": 1, "lengths": "same"}, ValueError, "lengths must be 'error' or 'group', got 'same'"),
        ],
    )
    def test_rejected(self, tmp_path, kwargs, error, text):
        with pytest.raises(error, match=re.escape(text)):
            write_neighbors(["AAA", "AAT", "ATT"], path=tmp_path / "edges", **kwargs)

    def test_refuses_a_non_empty_directory(self, tmp_path):
        (tmp_path / "edges").mkdir()
        (tmp_path / "edges" / "notes.txt").write_text("keep me")
        with pytest.raises(FileExistsError, match="not an empty directory"):
            write_neighbors(["AAA", "AAT"], 1, tmp_path / "edges")
        assert (tmp_path / "edges" / "notes.txt").read_text() == "keep me"

    def test_read_needs_part_files(self, tmp_path):
        with pytest.raises(FileNotFoundError, match="no part-"):
            read_neighbors(tmp_path)

    @pytest.mark.parametrize("case", INPUT_CASES)
    def test_takes_what_the_in_memory_search_takes(self, tmp_path, case):
        data, cutoff, options = INPUT_CASES[case]()
        expected = genograph.neighbors(data, cutoff, distances=True, **options)
        write_neighbors(data, cutoff, tmp_path / "edges", distances=True, tile_rows=7, **options)
        pairs, dist = read_neighbors(tmp_path / "edges")
        np.testing.assert_array_equal(pairs, expected.pairs)
        np.testing.assert_array_equal(dist, expected.distances)

    @pytest.mark.parametrize("reference", [None, ["AAAA", "AAT"]])
    def test_unequal_lengths_named_as_in_memory(self, tmp_path, reference):
        data = ["AAA", "AAT"] if reference is not None else ["AAA", "AAT", "AATT"]
        with pytest.raises(ValueError) as in_memory:
            genograph.neighbors(data, 1, reference=reference, distances=True)
        with pytest.raises(ValueError) as streamed:
            write_neighbors(data, 1, tmp_path / "edges", reference=reference)
        assert str(streamed.value) == str(in_memory.value)
        assert "has length" in str(streamed.value)

    @pytest.mark.parametrize(
        ("data", "rows", "offsets"),
        [
            (["AC", "", "GTT"], b"ACGTT", [0, 2, 2, 5]),
            (("é", "a"), "éa".encode(), [0, 2, 3]),
            (np.array(["AC", "G"]), b"ACG", [0, 2, 3]),
            (np.array([b"AC", b"G"]), b"ACG", [0, 2, 3]),
            (np.array([[1, 0], [0, 0], [1, 1]], np.uint8), bytes([1, 0, 0, 0, 1, 1]), [0, 2, 4, 6]),
        ],
    )
    def test_rows_to_native_buffers(self, data, rows, offsets):
        got_rows, got_offsets = _as_rows(data)
        assert got_rows.dtype == np.uint8 and got_rows.tobytes() == rows
        assert got_offsets.dtype == np.int64 and got_offsets.tolist() == offsets


MEMORY_CHILD = """
import resource, sys
import numpy as np
import pyarrow.parquet  # before the baseline: the import alone takes tens of MB
import genograph.stream as stream
from genograph.stream import write_neighbors

length, cutoff, tile_rows, tile_edges, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
index = np.arange(1 << length, dtype=np.int64)
cube = np.ascontiguousarray(((index[:, None] >> np.arange(length)) & 1).astype(np.uint8))
stream.TILE_EDGES = tile_edges
# The first Parquet write loads codecs and sets up allocator arenas (about 60 MB, once per process).
write_neighbors(cube[:4], 1, path + "-warm-up")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
written = write_neighbors(cube, cutoff, path, tile_rows=None if tile_rows == "none" else int(tile_rows))
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(written.edges, (after - before) * 1024)
"""


class TestBoundedMemory:
    @pytest.mark.parametrize(("tile_rows", "tile_edges"), [("512", 1 << 25), ("none", 1 << 19)])
    def test_result_larger_than_the_writers_memory_growth(self, tmp_path, tile_rows, tile_edges):
        # 2**15 rows of the 0/1 hypercube at cutoff 3: 575 neighbours each, 18.8 M edges, 301 MB as pairs.
        length, cutoff = 15, 3
        out = tmp_path / "edges"
        child = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, str(length), str(cutoff), tile_rows, str(tile_edges), str(out)],
            capture_output=True, text=True, timeout=600,
        )
        assert child.returncode == 0, child.stderr
        edges, growth = map(int, child.stdout.split())
        assert edges == (1 << length) * (15 + 105 + 455)
        assert growth < edges * 16 // 4, f"peak resident memory grew by {growth} bytes for {edges} edges"

        index = np.arange(1 << length, dtype=np.int64)
        cube = np.ascontiguousarray(((index[:, None] >> np.arange(length)) & 1).astype(np.uint8))
        expected, _ = _search.neighbors(*_as_rows(cube), cutoff)
        digest = hashlib.sha256()
        for file in _files(out):
            table = pq.read_table(file)
            digest.update(np.stack([table.column("source").to_numpy(), table.column("target").to_numpy()], axis=1).tobytes())
        assert digest.hexdigest() == hashlib.sha256(expected.tobytes()).hexdigest()
