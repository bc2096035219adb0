"""The genograph command end to end, in a subprocess, on files the tests write."""

from __future__ import annotations

import gzip
import os
import select
import signal
import struct
import subprocess
import sys
import time

try:
    import fcntl
    import termios
except ImportError:  # not on Windows
    fcntl = termios = None

import numpy as np
import pytest

FASTA = ">s1 first\nCASSLGQ\n>s2\nCASS\nLEQ\n>s3\nCASSQEQ\n>s4\nGGGGGGG\n"
AIRR = (
    "sequence_id\tv_call\tjunction_aa\n"
    "a1\tTRBV5-1\tCASSLGQ\n"
    "a2\tTRBV5-1\tCASSLEQ\n"
    "a3\tTRBV6-2\tCASSQEQ\n"
    "a4\tTRBV6-2\tCASS\n"
    "a5\tTRBV6-2\tCATS\n"
)


def genograph(*args, stdin=None, timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "genograph", *map(str, args)],
        capture_output=True, text=True, timeout=timeout, input=stdin,
    )


genograph_run = genograph  # for tests that import the package of the same name


@pytest.fixture
def files(tmp_path):
    (tmp_path / "seqs.fa").write_text(FASTA)
    (tmp_path / "seqs.fa.gz").write_bytes(gzip.compress(FASTA.encode()))
    (tmp_path / "rearrangements.tsv").write_text(AIRR)
    (tmp_path / "lines.txt").write_text("AAA\nAAT\n\nTTT\n")
    return tmp_path


class TestEdges:
    @pytest.mark.parametrize("name", ["seqs.fa", "seqs.fa.gz"])
    def test_fasta_to_stdout(self, files, name):
        run = genograph("edges", files / name, "--cutoff", 1)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == ["source\ttarget", "s1\ts2", "s2\ts1", "s2\ts3", "s3\ts2"]

    def test_distances_undirected(self, files):
        run = genograph("edges", files / "seqs.fa", "-k", 2, "--distances", "--undirected")
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == [
            "source\ttarget\tdistance", "s1\ts2\t1", "s1\ts3\t2", "s2\ts3\t1",
        ]

    def test_airr_grouped_by_length_and_v_gene(self, files):
        pytest.importorskip("pandas")
        table = files / "rearrangements.tsv"
        run = genograph("edges", table, "-k", 2, "--lengths", "group", "--group-column", "v_call", "--undirected")
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == ["source\ttarget", "a1\ta2", "a4\ta5"]

    def test_reference(self, files):
        (files / "ref.fa").write_text(">r1\nCASSLEQ\n>r2\nCASSLGQ\n")
        run = genograph("edges", files / "seqs.fa", "-k", 1, "--reference", files / "ref.fa", "--distances")
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == [
            "source\ttarget\tdistance", "s1\tr1\t1", "s1\tr2\t0", "s2\tr1\t0", "s2\tr2\t1", "s3\tr1\t1",
        ]

    def test_plain_lines_are_named_by_index(self, files):
        run = genograph("edges", files / "lines.txt", "-k", 1)
        assert run.stdout.splitlines() == ["source\ttarget", "0\t1", "1\t0"]

    def test_unique_names_are_sequences(self, files):
        (files / "dup.txt").write_text("AAA\nAAT\nAAA\n")
        run = genograph("edges", files / "dup.txt", "-k", 1, "--unique")
        assert run.stdout.splitlines() == ["source\ttarget", "AAA\tAAT", "AAT\tAAA"]

    def test_codon(self, files):
        run = genograph("edges", files / "seqs.fa", "-k", 1, "--metric", "codon", "--distances")
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines()[0] == "source\ttarget\tdistance"

    @pytest.mark.parametrize("fmt", ["tsv", "csv", "parquet", "npy"])
    def test_output_files(self, files, fmt):
        if fmt == "parquet":
            pytest.importorskip("pandas")
            pytest.importorskip("pyarrow")
        out = files / f"edges.{fmt}"
        run = genograph("edges", files / "seqs.fa", "-k", 1, "-o", out)
        assert run.returncode == 0 and run.stdout == "", run.stderr
        if fmt == "npy":
            assert np.load(out).tolist() == [[0, 1], [1, 0], [1, 2], [2, 1]]
        elif fmt == "parquet":
            import pandas

            assert pandas.read_parquet(out)["source"].tolist() == ["s1", "s2", "s2", "s3"]
        else:
            sep = "\t" if fmt == "tsv" else ","
            assert out.read_text().splitlines()[:2] == [f"source{sep}target", f"s1{sep}s2"]

    def test_npy_to_stdout(self, files):
        run = subprocess.run([sys.executable, "-m", "genograph", "edges", str(files / "seqs.fa"), "-k", "1",
                              "--format", "npy"], capture_output=True, timeout=60)
        assert run.returncode == 0
        import io

        assert np.load(io.BytesIO(run.stdout)).shape == (4, 2)


class TestParquetDataset:
    """-o DIR --format parquet: the edges streamed to a dataset of row numbers, with the names beside them."""

    @pytest.mark.parametrize(
        "name, args, api",
        [
            ("seqs.fa", ["-k", 2, "--distances"], {"distances": True}),
            ("rearrangements.tsv", ["-k", 2, "--lengths", "group", "--group-column", "v_call", "--undirected"],
             {"lengths": "group", "directed": False}),
        ],
    )
    def test_dataset_equals_the_in_memory_edges(self, files, name, args, api):
        pytest.importorskip("pandas")
        pq = pytest.importorskip("pyarrow.parquet")
        import genograph
        from genograph.readers import read_sequences
        from genograph.stream import read_neighbors

        out = files / "edges"
        run = genograph_run("edges", files / name, *args, "--format", "parquet", "-o", out)
        assert run.returncode == 0 and run.stdout == "", run.stderr
        table = name.endswith(".tsv")
        sequences = read_sequences(files / name, group_column="v_call" if table else None)
        expected = genograph.neighbors(sequences, 2, groups=sequences.groups, **api)
        pairs, distances = read_neighbors(out)
        np.testing.assert_array_equal(pairs, expected.pairs)
        if api.get("distances"):
            np.testing.assert_array_equal(distances, expected.distances)
        names = pq.read_table(out / "names.parquet").to_pydict()
        assert names == {"row": list(range(len(sequences))), "name": list(sequences.names)}

    def test_query_dataset_by_length_and_v_gene(self, files):
        # A repertoire against itself shifted by a row: labels on both sides, several lengths.
        pytest.importorskip("pandas")
        pytest.importorskip("pyarrow")
        import genograph
        from genograph.readers import read_sequences
        from genograph.stream import read_neighbors

        table = files / "rearrangements.tsv"
        out = files / "edges"
        run = genograph_run("edges", table, "-k", 2, "--reference", table, "--lengths", "group",
                            "--group-column", "v_call", "--distances", "--format", "parquet", "-o", out)
        assert run.returncode == 0 and run.stdout == "", run.stderr
        sequences = read_sequences(table, group_column="v_call")
        expected = genograph.neighbors(sequences, 2, reference=sequences, lengths="group", groups=sequences.groups,
                                       reference_groups=sequences.groups, distances=True)
        pairs, distances = read_neighbors(out)
        assert len(pairs) > len(sequences)  # each row with itself, and some pairs
        np.testing.assert_array_equal(pairs, expected.pairs)
        np.testing.assert_array_equal(distances, expected.distances)
        assert (out / "reference_names.parquet").exists()

    @pytest.mark.parametrize(
        "args, text",
        [
            (["--unique"], "--unique cannot be combined with a Parquet dataset"),
        ],
    )
    def test_refused_options(self, files, args, text):
        out = files / "edges"
        run = genograph_run("edges", files / "seqs.fa", "-k", 1, "--format", "parquet", "-o", out,
                            *[str(a).format(dir=files) for a in args])
        assert run.returncode == 2 and text in run.stderr
        assert not out.exists()

    def test_existing_directory_must_be_empty(self, files):
        pytest.importorskip("pyarrow")
        (files / "edges").mkdir()
        (files / "edges" / "keep.txt").write_text("mine")
        run = genograph_run("edges", files / "seqs.fa", "-k", 1, "--format", "parquet", "-o", files / "edges")
        assert run.returncode == 2 and "is not an empty directory" in run.stderr
        assert [p.name for p in (files / "edges").iterdir()] == ["keep.txt"]


class TestComponentsAndSummary:
    def test_components(self, files):
        run = genograph("components", files / "seqs.fa", "-k", 1)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == [
            "name\tcomponent\tsize", "s1\t0\t3", "s2\t0\t3", "s3\t0\t3", "s4\t1\t1",
        ]

    def test_summary_and_plot(self, files):
        pytest.importorskip("matplotlib")
        plot = files / "graph.png"
        run = genograph("summary", files / "seqs.fa", "-k", 1, "--plot", plot)
        assert run.returncode == 0, run.stderr
        assert "sequences (N): 4" in run.stdout
        assert "neighbour pairs (E): 2 (4 directed edges)" in run.stdout
        assert "components: 2, largest 3" in run.stdout
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    @pytest.mark.parametrize("rows, tail", [
        ([(value, 1) for value in range(1, 16)], "  > 12\t3"),          # degrees, ascending
        ([(value, 1) for value in range(15, 0, -1)], "  < 4\t3"),       # component sizes, descending
    ])
    def test_summary_table_sums_the_rows_it_leaves_out(self, rows, tail):
        from genograph.cli import _shortened

        lines = _shortened(rows)
        assert len(lines) == 13 and lines[-1] == tail


class TestExitStatus:
    @pytest.mark.parametrize(
        "args, status, text",
        [
            (["edges", "{dir}/none.fa", "-k", "1"], 1, "genograph: error: no such file: "),
            (["edges", "{dir}/rearrangements.tsv", "-k", "1"], 1,
             "genograph: error: data: sequence 3 ('CASS', named 'a4') has length 4, but sequence 0 has length 7"),
            (["edges", "{dir}/seqs.fa", "-k", "1", "--metric", "codon", "--column", "x"], 1, "has no column 'x'"),
            (["edges", "{dir}/seqs.fa"], 2, "the following arguments are required: --cutoff"),
            (["edges", "{dir}/seqs.fa", "-k", "-1"], 2, "the cutoff must be >= 0, got -1"),
            (["edges", "{dir}/seqs.fa", "-k", "x"], 2, "the cutoff must be a whole number >= 0, got 'x'"),
            (["edges", "{dir}/seqs.fa", "-k", "1", "--metric", "edit"], 2, "invalid choice: 'edit'"),
            (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
            (["edges", "{dir}/seqs.fa", "-k", "1", "--unique", "--reference", "{dir}/seqs.fa"], 2,
             "--unique cannot be combined with --reference"),
        ],
    )
    def test_errors_are_one_line(self, files, args, status, text):
        if any("rearrangements.tsv" in a for a in args) or "--column" in args:
            pytest.importorskip("pandas")
        run = genograph(*[a.format(dir=files) for a in args])
        assert run.returncode == status
        assert text in run.stderr
        assert len(run.stderr.strip().splitlines()) == 1 and "Traceback" not in run.stderr


class TestHelpAndExample:
    def test_example_without_arguments(self):
        run = genograph()
        assert run.returncode == 0, run.stderr
        assert "genograph.neighbors(genotypes, cutoff=1, distances=True)" in run.stdout
        assert "source\ttarget\tdistance" in run.stdout
        assert "1\t7\t0\t000001 -> 000001" in run.stdout

    @pytest.mark.parametrize("command", [[], ["edges"], ["components"], ["summary"]])
    def test_help(self, command):
        run = genograph(*command, "--help")
        assert run.returncode == 0 and run.stdout.startswith("usage: genograph"), run.stderr

    def test_console_script_entry_point(self, capsys):
        import tomllib
        from pathlib import Path

        project = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
        assert project["project"]["scripts"]["genograph"] == "genograph.cli:main"
        from genograph.cli import main

        assert main([]) == 0 and "source\ttarget\tdistance" in capsys.readouterr().out


def _wait_blocked_on_fifo(pid: int, timeout: float = 20.0) -> None:
    wchan = f"/proc/{pid}/wchan"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(wchan) as handle:
                where = handle.read()
            if any(word in where for word in ("fifo", "pipe", "partner")):
                return
        except OSError:
            break
        time.sleep(0.05)
    time.sleep(2.0)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_ctrl_c_exits_130(tmp_path):
    # The child waits for its input in Python (a named pipe nobody writes),
    # so the interrupt lands in Python code whatever the native calls do.
    fifo = tmp_path / "input.fa"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-m", "genograph", "edges", str(fifo), "-k", "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _wait_blocked_on_fifo(child.pid)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130, err
    assert "interrupted" in err and "Traceback" not in err


def _read_until(leader: int, word: bytes, timeout: float) -> bytes:
    """What a pseudo-terminal's far end shows, read until `word` appears (or it closes)."""
    seen = b""
    deadline = time.monotonic() + timeout
    while word not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the child closed its end
                break
            if not chunk:
                break
            seen += chunk
    return seen


@pytest.mark.skipif(termios is None or not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
def test_ctrl_c_during_a_native_search_exits_130(tmp_path):
    # With a terminal on stderr the command draws its progress bar, from the
    # native search's progress calls: once it shows, the search is running.
    length = 20
    index = np.arange(1 << length)
    letters = (((index[:, None] >> np.arange(length)) & 1) + ord("0")).astype(np.uint8)
    (tmp_path / "cube.txt").write_bytes(b"\n".join(letters.view(f"S{length}").reshape(-1).tolist()) + b"\n")
    leader, follower = os.openpty()
    # A terminal of 80 columns: on one of no width the bar has no room to draw.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    child = subprocess.Popen([sys.executable, "-m", "genograph", "summary", str(tmp_path / "cube.txt"), "-k", "3"],
                             stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    try:
        shown = _read_until(leader, b"rows", timeout=120)
        assert b"rows" in shown and child.poll() is None, shown.decode(errors="replace")
        child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
        shown += _read_until(leader, b"\x00", timeout=5)
    finally:
        child.kill()
        child.stdout.close()
        os.close(leader)
    err = shown.decode(errors="replace")
    assert child.returncode == 130, err
    assert "interrupted" in err and "Traceback" not in err
