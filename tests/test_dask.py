"""genograph.dask on a real local cluster of two worker processes.

Every result is compared with the in-memory native search on the same input;
the partitions must be the row tiles in order, so no result is sorted here.
"""

from __future__ import annotations

import os
import signal
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

import genograph  # noqa: E402
from genograph import _search  # noqa: E402
from genograph import dask as gdask  # noqa: E402
from genograph.stream import _as_rows  # noqa: E402

from support import LABEL_CASES, clustered_rows, label_case  # noqa: E402

AMINO = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY*", dtype=np.uint8)


@pytest.fixture(scope="module")
def client():
    # The scheduler's memory manager drops surplus copies of data every 100 ms
    # instead of every 2 s, so that a job started a moment after it was built
    # meets the cluster in the state a user's later compute() would.
    # The dashboard takes a free port (":0"): beside another cluster, its
    # default port would be taken.
    with dask.config.set({"distributed.scheduler.active-memory-manager.interval": "100ms"}):
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=40
        )
    dask_client = distributed.Client(cluster)
    try:
        yield dask_client
    finally:
        dask_client.close()
        cluster.close()


def _binary(seed: int, n: int = 240, length: int = 14) -> np.ndarray:
    return clustered_rows(np.random.default_rng(seed), n, length, alphabet=2, max_mutations=3)


def _proteins(seed: int, n: int = 120, length: int = 6) -> list[str]:
    rng = np.random.default_rng(seed)
    letters = clustered_rows(rng, n, length, alphabet=len(AMINO), max_mutations=2)
    return [AMINO[row].tobytes().decode() for row in letters]


def _expected(data, cutoff, **options):
    rows, offsets = _as_rows(data)
    if options.get("reference") is not None:
        options["reference"] = _as_rows(options["reference"])
    return _search.neighbors(rows, offsets, cutoff, distances=True, **options)


def _edges(frame):
    return frame[["source", "target"]].to_numpy()


CASES = {
    "hamming directed": (lambda: _binary(1), 3, "hamming", {"directed": True}),
    "hamming undirected": (lambda: _binary(2), 3, "hamming", {"directed": False}),
    "codon directed": (lambda: _proteins(3), 4, "codon", {"directed": True}),
    "codon undirected": (lambda: _proteins(4), 4, "codon", {"directed": False}),
}


class TestNeighbors:
    @pytest.mark.parametrize("case", CASES)
    @pytest.mark.parametrize("tile_rows", [None, 17])
    def test_equals_in_memory_result(self, client, case, tile_rows):
        make, cutoff, metric, options = CASES[case]
        data = make()
        pairs, dist = _expected(data, cutoff, metric=metric, **options)
        frame = gdask.neighbors(data, cutoff, metric=metric, distances=True, tile_rows=tile_rows,
                                client=client, **options)
        if tile_rows is not None:
            assert frame.npartitions == -(-len(data) // tile_rows)
        got = frame.compute()
        np.testing.assert_array_equal(_edges(got), pairs)
        np.testing.assert_array_equal(got["distance"].to_numpy(), dist)
        assert got["distance"].dtype == dist.dtype

    def test_partitions_are_row_tiles_in_order(self, client):
        data = _binary(5)
        frame = gdask.neighbors(data, 2, tile_rows=50, client=client)
        for k in range(frame.npartitions):
            part = frame.get_partition(k).compute()
            assert part.columns.tolist() == ["source", "target"]
            assert part["source"].between(50 * k, 50 * k + 49).all()

    @pytest.mark.parametrize(
        ("tile_rows", "reference_tile_rows"), [(None, None), (13, 29), (60, 1), (200, 500)]
    )
    def test_query_mode_over_reference_blocks(self, client, tile_rows, reference_tile_rows):
        reference = _binary(6, n=230)
        queries = np.concatenate([reference[::9], _binary(7, n=30)])  # exact copies included
        pairs, dist = _expected(queries, 3, reference=reference)
        frame = gdask.neighbors(queries, 3, reference=reference, distances=True, tile_rows=tile_rows,
                                reference_tile_rows=reference_tile_rows, client=client)
        got = frame.compute()
        np.testing.assert_array_equal(_edges(got), pairs)
        np.testing.assert_array_equal(got["distance"].to_numpy(), dist)

    def test_groups(self, client):
        data = _binary(8)
        groups = np.arange(len(data)) % 3
        rows, offsets = _as_rows(data)
        pairs, _ = _search.neighbors(rows, offsets, 3, groups=groups)
        got = gdask.neighbors(data, 3, groups=groups, tile_rows=31, client=client).compute()
        np.testing.assert_array_equal(_edges(got), pairs)

    @pytest.mark.parametrize("case", LABEL_CASES)
    @pytest.mark.parametrize("tile_rows", [None, 47])
    def test_labels_and_lengths_as_in_memory(self, client, case, tile_rows):
        data, options = label_case(case)
        expected = genograph.neighbors(data, 2, distances=True, **options)
        got = gdask.neighbors(data, 2, distances=True, tile_rows=tile_rows, reference_tile_rows=33, client=client,
                              **options).compute()
        np.testing.assert_array_equal(_edges(got), expected.pairs)
        np.testing.assert_array_equal(got["distance"].to_numpy(), expected.distances)
        if "reference" not in options:
            found = gdask.components(data, 2, tile_rows=tile_rows, client=client, **options)
            np.testing.assert_array_equal(found.labels, genograph.components(data, 2, **options).labels)

    def test_takes_what_the_in_memory_search_takes(self, client):
        # Lowercase amino acids and gene names as group labels, as genograph.neighbors takes them.
        data = [p.lower() if i % 2 else p for i, p in enumerate(_proteins(15))]
        genes = np.array(["TRBV1", "TRBV2"], dtype=object)[np.arange(len(data)) % 2]
        options = {"metric": "codon", "groups": genes}
        expected = genograph.neighbors(data, 3, distances=True, **options)
        got = gdask.neighbors(data, 3, distances=True, tile_rows=20, client=client, **options).compute()
        np.testing.assert_array_equal(_edges(got), expected.pairs)
        np.testing.assert_array_equal(got["distance"].to_numpy(), expected.distances)
        found = gdask.components(data, 3, tile_rows=20, client=client, **options)
        np.testing.assert_array_equal(found.labels, genograph.components(data, 3, **options).labels)

    def test_to_parquet_writes_the_partitions_in_order(self, client, tmp_path):
        pd = pytest.importorskip("pandas")
        pytest.importorskip("pyarrow")
        data = _binary(9)
        pairs, _ = _expected(data, 2)
        gdask.neighbors(data, 2, tile_rows=40, client=client).to_parquet(tmp_path / "edges", write_index=False)
        files = sorted((tmp_path / "edges").glob("*.parquet"), key=lambda p: int(p.stem.split(".")[-1]))
        back = pd.concat([pd.read_parquet(f) for f in files])
        np.testing.assert_array_equal(_edges(back), pairs)

    def test_local_scheduler_without_client(self, run_python):
        # A fresh interpreter, so that no distributed client is found.
        result = run_python(
            """
            import numpy as np
            import genograph
            from genograph import _search, dask as gdask
            from genograph.stream import _as_rows
            data = np.random.default_rng(10).integers(0, 2, size=(120, 10), dtype=np.uint8)
            expected, _ = _search.neighbors(*_as_rows(data), 2)
            for tile_rows in (None, 25):
                got = gdask.neighbors(data, 2, tile_rows=tile_rows).compute()
                assert np.array_equal(got[["source", "target"]].to_numpy(), expected)
            found = gdask.components(data, 2, tile_rows=7)
            assert np.array_equal(found.labels, genograph.components(data, 2).labels)
            print("ok")
            """
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"

    def test_repeated_calls_on_the_same_data(self, client):
        # Each call ships its own copy: releasing one call's data must not take the next call's.
        data = _binary(14)
        pairs, _ = _expected(data, 2)
        for _ in range(6):
            got = gdask.neighbors(data, 2, tile_rows=30, client=client).compute()
            np.testing.assert_array_equal(_edges(got), pairs)
            del got

    def test_empty_input(self, client):
        got = gdask.neighbors(np.zeros((0, 5), np.uint8), 1, client=client).compute()
        assert got.shape == (0, 2)

    @pytest.mark.parametrize(
        ("kwargs", "error", "text"),
        [
            ({"cutoff": -1}, ValueError, "cutoff must be >= 0"),
            ({"cutoff": 1.5}, TypeError, "cutoff must be a whole number >= 0, got float 1.5"),
            ({"cutoff": 1, "tile_rows": 0}, ValueError, "tile_rows must be a positive int"),
            ({"cutoff": 1, "groups": [0, 1]}, ValueError, r"groups must have one label per sequence \(3\)"),
            ({"cutoff": 1, "groups": [0, 1, 2], "reference": ["AAA"]}, ValueError, "groups needs reference_groups"),
            ({"cutoff": 1, "lengths": "any"}, ValueError, "lengths must be 'error' or 'group', got 'any'"),
        ],
    )
    def test_bad_arguments(self, kwargs, error, text):
        with pytest.raises(error, match=text):
            gdask.neighbors(["AAA", "AAT", "ATT"], client=None, **kwargs)


class TestShippedRows:
    """The rows as they travel to the workers, and the index a worker keeps with them."""

    @pytest.mark.parametrize(
        "rows",
        [
            [b"\x00\x01\x01", b"\x01\x00\x00", b"\x00\x00\x00"],  # 0/1 rows of one length: bits, no offsets
            [b"\x00\x01", b"\x01", b"", b"\x01\x01\x00"],  # 0/1 rows of several lengths: bits and offsets
            [b"ACGT", b"ACGA", b"TTTT"],  # letters of one length: bytes, no offsets
            [b"AC", b"", b"ACGTA"],  # letters of several lengths: as given
            [],
            # Lengths that differ only past the first piece of offsets compared,
            # with the end where rows of one length would put it.
            [b"AC"] * 69_000 + [b"ACG", b"A"] + [b"AC"] * 1_000,
        ],
        ids=["bits", "bits of several lengths", "letters", "letters of several lengths", "none", "one length but two"],
    )
    def test_rows_round_trip(self, rows):
        import pickle

        offsets = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
        data = np.frombuffer(b"".join(rows), dtype=np.uint8)
        back = pickle.loads(pickle.dumps(gdask.ShippedRows((data, offsets))))
        got_data, got_offsets = back.rows()
        np.testing.assert_array_equal(got_offsets, offsets)
        np.testing.assert_array_equal(got_data, data)

    def test_index_is_made_once_and_not_shipped(self):
        import pickle

        data = _binary(20, n=300)
        rows = _as_rows(data)
        shipped = gdask.ShippedRows(rows)
        prepared = shipped.prepared(2, "hamming", 0)
        assert shipped.prepared(2, "hamming", 0) is prepared
        # Tiles over the kept index give the oracle's pairs.
        tiles = [prepared.neighbors(row_range=(a, min(a + 70, 300)))[0] for a in range(0, 300, 70)]
        np.testing.assert_array_equal(np.concatenate(tiles), _expected(data, 2)[0])
        assert shipped.prepared(3, "hamming", 0) is not prepared
        assert pickle.loads(pickle.dumps(shipped))._prepared is None

    def test_workers_drop_rows_and_index_when_the_job_is_gone(self, client):
        data = _binary(21, n=400)
        frame = gdask.neighbors(data, 3, tile_rows=50, client=client)
        np.testing.assert_array_equal(_edges(frame.compute()), _expected(data, 3)[0])
        assert sum(client.run(_shipped_rows_with_index).values()) > 0, "no worker kept an index: nothing to check"
        del frame
        deadline = time.monotonic() + 30
        while sum(client.run(_shipped_rows_alive).values()):
            assert time.monotonic() < deadline, "a worker still holds the rows of a finished job"
            time.sleep(0.05)


def _shipped_rows_alive() -> int:
    import gc

    from genograph.dask import ShippedRows

    gc.collect()
    return sum(isinstance(thing, ShippedRows) for thing in gc.get_objects())


def _shipped_rows_with_index() -> int:
    import gc

    from genograph.dask import ShippedRows

    return sum(isinstance(thing, ShippedRows) and thing._prepared is not None for thing in gc.get_objects())


class TestComponents:
    @pytest.mark.parametrize("tile_rows", [None, 1, 23, 10_000])
    @pytest.mark.parametrize(("metric", "make", "cutoff"), [("hamming", _binary, 1), ("codon", _proteins, 2)])
    def test_equals_in_memory_components(self, client, tile_rows, metric, make, cutoff):
        data = make(11)
        expected = genograph.components(data, cutoff, metric=metric)
        found = gdask.components(data, cutoff, metric=metric, tile_rows=tile_rows, client=client)
        assert isinstance(found, genograph.Components)
        np.testing.assert_array_equal(found.labels, expected.labels)
        np.testing.assert_array_equal(found.sizes, expected.sizes)
        # The roots of the native search, numbered in order of their smallest row.
        roots = _search.components(*_as_rows(data), cutoff, metric=metric)
        np.testing.assert_array_equal(found.labels, np.unique(roots, return_inverse=True)[1].reshape(-1))
        assert found.n_components > 1 and found.sizes.max() > 1

    def test_union_of_forests_is_the_smallest_row(self):
        # A path 0-5-1-4-2-3 split between two forests so that neither alone connects it.
        first = np.array([0, 1, 2, 2, 1, 0])  # edges 0-5, 1-4, 2-3
        second = np.array([0, 1, 2, 3, 2, 1])  # edges 5-1, 4-2
        np.testing.assert_array_equal(gdask.union_labels(first, second), np.zeros(6, np.int64))
        rng = np.random.default_rng(12)
        for _ in range(20):
            n = 60
            forests = []
            for _ in range(3):
                edges = rng.integers(0, n, size=(15, 2))
                forests.append(_oracle_labels(n, edges))
            all_edges = [np.stack([np.arange(n), f], axis=1) for f in forests]
            np.testing.assert_array_equal(gdask.union_labels(*forests), _oracle_labels(n, np.concatenate(all_edges)))


def _oracle_labels(n: int, edges: np.ndarray) -> np.ndarray:
    """Smallest row of each component, by repeated relaxation over the edges."""
    labels = np.arange(n)
    changed = True
    while changed:
        changed = False
        for a, b in edges.tolist():
            low = min(labels[a], labels[b])
            if labels[a] != low or labels[b] != low:
                labels[a] = labels[b] = low
                changed = True
    return labels


class TestWorkerLoss:
    @pytest.mark.parametrize("killed", ["one busy worker", "every worker"])
    def test_result_survives_killed_workers(self, client, killed):
        data = _binary(13, n=400)
        pairs, _ = _expected(data, 3)
        pids = client.run(os.getpid)
        frame = gdask.neighbors(data, 3, tile_rows=1, client=client)  # 400 tasks
        time.sleep(0.5)  # the memory manager runs before the job starts, as for any later compute()
        future = client.compute(frame)
        # Wait until a worker is running tiles of this job, then kill its process
        # (or every worker's) outright: with every worker gone, the sequences
        # themselves must be rebuilt on the new ones.
        deadline = time.monotonic() + 60
        while True:
            busy = [worker for worker, keys in client.processing().items() if keys]
            if busy:
                break
            assert time.monotonic() < deadline, "job never started"
            time.sleep(0.005)
        for worker in [busy[0]] if killed == "one busy worker" else list(pids):
            os.kill(pids[worker], signal.SIGKILL)
        assert not future.done(), "the job ended before the worker was killed: it proves nothing"
        got = future.result(timeout=120)
        np.testing.assert_array_equal(_edges(got), pairs)
        client.wait_for_workers(2, timeout=60)
