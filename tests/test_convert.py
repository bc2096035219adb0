"""Neighbors conversions against the libraries' own constructors, and file round trips."""

from __future__ import annotations

import numpy as np
import pytest

import genograph

sparse = pytest.importorskip("scipy.sparse")
nx = pytest.importorskip("networkx")
ig = pytest.importorskip("igraph")
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

SEQS = ["CASSL", "CASSF", "CATSF", "GGGGG", "CASSL", "CASTF", "GGGGA"]
NAMES = np.array([f"s{i}" for i in range(len(SEQS))])


@pytest.fixture(params=[(True, False), (True, True), (False, True), (False, False)],
                ids=["directed", "directed+distances", "undirected+distances", "undirected"])
def result(request):
    directed, distances = request.param
    return genograph.neighbors(genograph.Sequences(SEQS, NAMES), 2, directed=directed, distances=distances)


def data_of(result):
    return result.distances if result.distances is not None else np.ones(len(result), dtype=np.uint8)


class TestSparse:
    def test_csr_equals_scipy_from_pairs(self, result):
        expected = sparse.csr_array((data_of(result), (result.pairs[:, 0], result.pairs[:, 1])), shape=(7, 7))
        got = result.to_csr()
        assert isinstance(got, sparse.csr_array) and got.shape == (7, 7)
        np.testing.assert_array_equal(got.toarray(), expected.toarray())
        # The entry structure is exactly the pairs, in order.
        np.testing.assert_array_equal(np.repeat(np.arange(7), np.diff(got.indptr)), result.pairs[:, 0])
        np.testing.assert_array_equal(got.indices, result.pairs[:, 1])

    def test_zero_distances_are_explicit_entries(self):
        got = genograph.neighbors(SEQS, 0, distances=True).to_csr()
        assert got.nnz == 2 and got.data.tolist() == [0, 0]
        assert got.has_sorted_indices

    def test_coo(self, result):
        got = result.to_coo()
        np.testing.assert_array_equal(got.coords[0], result.pairs[:, 0])
        np.testing.assert_array_equal(got.coords[1], result.pairs[:, 1])
        np.testing.assert_array_equal(got.data, data_of(result))

    def test_reference_is_rectangular(self):
        got = genograph.neighbors(SEQS[:3], 1, reference=SEQS, distances=True)
        matrix = got.to_csr()
        assert matrix.shape == (3, 7)
        expected = sparse.csr_array((got.distances, (got.pairs[:, 0], got.pairs[:, 1])), shape=(3, 7))
        np.testing.assert_array_equal(matrix.toarray(), expected.toarray())
        with pytest.raises(ValueError, match="all-pairs"):
            got.to_networkx()

    def test_empty(self):
        got = genograph.neighbors(["AAA", "TTT"], 1)
        assert got.to_csr().shape == (2, 2) and got.to_csr().nnz == 0
        assert got.to_igraph().ecount() == 0 and got.to_networkx().number_of_nodes() == 2


class TestGraphs:
    def test_networkx(self, result):
        expected = nx.Graph()
        expected.add_nodes_from(range(7))
        for k, (i, j) in enumerate(result.pairs.tolist()):
            if result.distances is None:
                expected.add_edge(i, j)
            else:
                expected.add_edge(i, j, distance=int(result.distances[k]))
        got = result.to_networkx()
        assert not got.is_directed()
        assert nx.utils.graphs_equal(nx.Graph(got.edges(data=True)), nx.Graph(expected.edges(data=True)))
        assert sorted(got.nodes) == list(range(7)) and got.nodes[3]["name"] == "s3"

    def test_igraph(self, result):
        upper = result.pairs[result.pairs[:, 0] < result.pairs[:, 1]]
        expected = ig.Graph(n=7, edges=upper.tolist())
        got = result.to_igraph()
        assert not got.is_directed() and got.vcount() == 7
        assert got.get_edgelist() == expected.get_edgelist()
        assert got.vs["name"] == NAMES.tolist()
        if result.distances is not None:
            keep = result.pairs[:, 0] < result.pairs[:, 1] if result.directed else slice(None)
            assert got.es["distance"] == result.distances[keep].tolist()

    def test_wide_distances(self):
        # Cutoffs past 255 give uint16 distances; the graphs hold them as Python ints.
        matrix = np.random.default_rng(5).integers(0, 2, size=(8, 600), dtype=np.uint8)
        result = genograph.neighbors(matrix, 300, distances=True)
        assert result.distances.dtype == np.uint16 and result.distances.max() > 255
        upper = result.pairs[:, 0] < result.pairs[:, 1]
        expected = dict(zip(map(tuple, result.pairs[upper].tolist()), result.distances[upper].tolist()))
        graph = result.to_networkx()
        got = {(min(i, j), max(i, j)): d for i, j, d in graph.edges(data="distance")}
        assert got == expected and all(type(d) is int for d in got.values())
        other = result.to_igraph()
        assert dict(zip(other.get_edgelist(), other.es["distance"])) == expected

    def test_components_agree_with_scipy(self, result):
        from scipy.sparse.csgraph import connected_components

        n, labels = connected_components(result.to_csr(), directed=False)
        found = result.components()
        assert found.n_components == n
        # Same partition: a one-to-one map between the two labellings.
        assert len(set(zip(labels.tolist(), found.labels.tolist()))) == n


class TestTables:
    def test_to_pandas(self, result):
        frame = result.to_pandas()
        np.testing.assert_array_equal(frame["source"].to_numpy(), result.pairs[:, 0])
        np.testing.assert_array_equal(frame["target"].to_numpy(), result.pairs[:, 1])
        assert ("distance" in frame) == (result.distances is not None)
        named = result.to_pandas(names=True)
        assert named["source"].tolist() == NAMES[result.pairs[:, 0]].tolist()

    @pytest.mark.parametrize("suffix", [".tsv", ".csv", ".parquet"])
    def test_tables_round_trip(self, result, tmp_path, suffix):
        path = tmp_path / f"edges{suffix}"
        result.write(path)
        if suffix == ".parquet":
            frame = pd.read_parquet(path)
        else:
            frame = pd.read_csv(path, sep="\t" if suffix == ".tsv" else ",", dtype={"source": str, "target": str})
        assert list(frame.columns) == ["source", "target"] + (["distance"] if result.distances is not None else [])
        assert frame["source"].tolist() == NAMES[result.pairs[:, 0]].tolist()
        assert frame["target"].tolist() == NAMES[result.pairs[:, 1]].tolist()
        if result.distances is not None:
            np.testing.assert_array_equal(frame["distance"].to_numpy(), result.distances)

    def test_text_without_names_writes_indices(self, tmp_path):
        result = genograph.neighbors(SEQS, 1)
        result.write(tmp_path / "e.tsv")
        lines = (tmp_path / "e.tsv").read_text().splitlines()
        assert lines[0] == "source\ttarget"
        assert [list(map(int, line.split("\t"))) for line in lines[1:]] == result.pairs.tolist()

    def test_names_with_separators_are_quoted(self, tmp_path):
        result = genograph.neighbors(genograph.Sequences(["AA", "AT"], np.array(["a,b", 'c"d'])), 1)
        result.write(tmp_path / "e.csv")
        frame = pd.read_csv(tmp_path / "e.csv")
        assert frame["source"].tolist() == ["a,b", 'c"d']

    @pytest.mark.parametrize(
        "names",
        [
            np.array([f"s{i}" for i in range(7)]),
            np.array(["α", "β", "γ", "δ", "ε", "ζ", "η"]),     # UTF-8 of two bytes
            np.array(["a\tb", "c", "d,e", 'f"g', "h\ni", "j", "k"]),  # fields the csv module quotes
            np.arange(100, 107),                                  # numbers as names
            np.array(["x", None, "y", "z", None, "w", "v"], dtype=object),
            np.array(["x", 1, "y", 2.5, "z", "w", "v"], dtype=object),  # mixed kinds, written as str() gives them
        ],
        ids=["plain", "unicode", "quoted", "numbers", "missing", "mixed"],
    )
    @pytest.mark.parametrize("query", [False, True])
    def test_text_and_parquet_as_written_row_by_row(self, tmp_path, names, query):
        import csv
        import io

        import pyarrow as pa
        import pyarrow.parquet as pq

        sequences = genograph.Sequences(SEQS, names)
        options = {"reference": genograph.Sequences(SEQS[::-1], names[::-1])} if query else {}
        result = genograph.neighbors(sequences, 2, distances=True, **options)
        targets = names[::-1] if query else names
        rows = [[names[a], targets[b], int(d)] for (a, b), d in zip(result.pairs.tolist(), result.distances)]
        for suffix, sep in ((".tsv", "\t"), (".csv", ",")):
            expected = io.StringIO()
            writer = csv.writer(expected, delimiter=sep, lineterminator="\n")
            writer.writerow(["source", "target", "distance"])
            writer.writerows(rows)
            result.write(tmp_path / f"e{suffix}")
            assert (tmp_path / f"e{suffix}").read_text(encoding="utf-8") == expected.getvalue()
        if names.dtype == object and any(isinstance(x, (int, float)) for x in names):
            return  # no Parquet column holds them
        result.write(tmp_path / "e.parquet")
        table = pq.read_table(tmp_path / "e.parquet")
        columns = list(zip(*rows))
        assert table.column("source").to_pylist() == list(columns[0])
        assert table.column("target").to_pylist() == list(columns[1])
        assert table.column("distance").to_pylist() == list(columns[2])
        assert table.schema.field("distance").type == pa.from_numpy_dtype(result.distances.dtype)

    def test_numpy_round_trips(self, result, tmp_path):
        result.write(tmp_path / "e.npy")
        np.testing.assert_array_equal(np.load(tmp_path / "e.npy"), result.pairs)
        result.write(tmp_path / "e.npz")
        with np.load(tmp_path / "e.npz") as saved:
            np.testing.assert_array_equal(saved["pairs"], result.pairs)
            np.testing.assert_array_equal(saved["names"], NAMES)
            assert int(saved["n"]) == 7
            assert ("distances" in saved) == (result.distances is not None)

    def test_unknown_extension(self, result, tmp_path):
        with pytest.raises(ValueError, match="edges.xlsx' from its extension; use .tsv"):
            result.write(tmp_path / "edges.xlsx")


def test_text_is_the_same_with_and_without_pyarrow(tmp_path, monkeypatch):
    result = genograph.neighbors(SEQS, 2, distances=True)
    result.write(tmp_path / "fast.tsv", names=False)
    monkeypatch.setitem(__import__("sys").modules, "pyarrow", None)
    monkeypatch.setitem(__import__("sys").modules, "pyarrow.csv", None)
    result.write(tmp_path / "plain.tsv", names=False)
    assert (tmp_path / "fast.tsv").read_text() == (tmp_path / "plain.tsv").read_text()
    assert (tmp_path / "plain.tsv").read_text().splitlines()[:2] == ["source\ttarget\tdistance", "0\t1\t1"]
