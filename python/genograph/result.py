"""The result of a neighbour search and its conversions to sparse matrices, graphs and tables.

Every conversion reads the pairs in the order they come in (sorted by first,
then second index) and costs O(E): no conversion sorts.
"""

from __future__ import annotations

import csv
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from genograph._extras import require


@dataclass(eq=False)
class Components:
    """Connected components of a neighbour graph.

    Attributes
    ----------
    labels : numpy.ndarray of int64, shape (N,)
        The component of each genotype, numbered 0, 1, ... in the order of
        their smallest member (genotype 0 is always in component 0).
    sizes : numpy.ndarray of int64, shape (C,)
        The number of genotypes in each component; ``sizes[labels]`` gives
        each genotype's component size.

    Examples
    --------
    >>> c = Components.from_roots(np.array([0, 0, 2, 0]))
    >>> c.labels.tolist(), c.sizes.tolist(), c.n_components
    ([0, 0, 1, 0], [3, 1], 2)
    """

    labels: np.ndarray
    sizes: np.ndarray

    @property
    def n_components(self) -> int:
        """The number of components, isolated genotypes included."""
        return int(self.sizes.shape[0])

    @classmethod
    def from_roots(cls, roots: np.ndarray) -> Components:
        """Components from any labelling with one label in [0, N) per component (e.g. its smallest member).

        Parameters
        ----------
        roots : array_like of int, shape (N,)
            Equal values for the genotypes of one component, each in [0, N).

        Returns
        -------
        Components
        """
        roots = np.asarray(roots, dtype=np.int64)
        n = roots.shape[0]
        # Number components by their smallest member: the first row of each root.
        first = np.full(n, n, dtype=np.int64)
        np.minimum.at(first, roots, np.arange(n, dtype=np.int64))
        present = np.flatnonzero(first < n)
        order = present[np.argsort(first[present], kind="stable")]
        number = np.empty(n, dtype=np.int64)
        number[order] = np.arange(order.shape[0], dtype=np.int64)
        labels = number[roots] if n else np.zeros(0, dtype=np.int64)
        sizes = np.bincount(labels, minlength=order.shape[0]).astype(np.int64)
        return cls(labels=labels, sizes=sizes)

    def __repr__(self) -> str:
        return f"Components({self.labels.shape[0]} genotypes in {self.n_components} components)"


def rows_where(pairs: np.ndarray, keep: np.ndarray) -> np.ndarray:
    """``pairs[keep]`` for an (E, 2) array, taking each row as one 16-byte item.

    NumPy selects rows of a 2-D array by a mask element by element; over one
    item a row the same selection is a plain compress, about five times
    faster on millions of pairs.
    """
    row = np.dtype((np.void, 2 * pairs.itemsize))
    return np.ascontiguousarray(pairs).view(row).reshape(-1)[keep].view(pairs.dtype).reshape(-1, 2)


def python_tuples(*columns: np.ndarray) -> zip:
    """The rows of equal-length 1-D integer columns as tuples of Python ints, made one at a time.

    Both python-igraph and networkx read edges as Python pairs (python-igraph
    turns even a NumPy array into a list of lists first). Made lazily from
    memoryviews, they never exist as E small lists at once, which would take
    about 100 bytes a pair and repeated passes of the cyclic garbage
    collector over them: ``pairs.tolist()`` is about three times slower on
    ten million pairs.
    """
    return zip(*(memoryview(column) for column in columns))


@dataclass(repr=False, eq=False)
class Neighbors:
    """The neighbour pairs of a search, with what is needed to convert them.

    Attributes
    ----------
    pairs : numpy.ndarray of int64, shape (E, 2)
        The neighbour pairs, sorted by first then second index. All-pairs
        searches list each pair both ways, ``(i, j)`` and ``(j, i)``, unless
        made with ``directed=False`` (then once, ``i < j``). A search against
        a reference lists ``(query, reference)`` pairs.
    distances : numpy.ndarray or None
        Each pair's distance (the smallest unsigned dtype that holds the
        cutoff), when asked for with ``distances=True``.
    names : numpy.ndarray or None
        The names of the N genotypes (FASTA ids, a Series' index, ...), or of
        the distinct genotypes with ``unique=True``.
    n : int
        The number of genotypes (of query genotypes against a reference).
    n_reference : int or None
        The number of reference genotypes, or None for an all-pairs search.
    reference_names : numpy.ndarray or None
        The reference genotypes' names.
    directed : bool
        Whether each pair is listed both ways.
    counts, inverse : numpy.ndarray or None
        With ``unique=True``: how many input genotypes each distinct one
        stands for, and the distinct genotype of each input (``np.unique``'s
        ``return_counts`` and ``return_inverse``).

    Examples
    --------
    >>> import genograph
    >>> result = genograph.neighbors(["AAA", "AAT", "TTT"], 1)
    >>> result
    Neighbors(n=3, 2 pairs, directed)
    >>> result.pairs.tolist()
    [[0, 1], [1, 0]]
    >>> result.degrees().tolist()
    [1, 1, 0]
    """

    pairs: np.ndarray
    distances: np.ndarray | None
    names: np.ndarray | None
    n: int
    directed: bool = True
    n_reference: int | None = None
    reference_names: np.ndarray | None = None
    counts: np.ndarray | None = None
    inverse: np.ndarray | None = None

    def __len__(self) -> int:
        return int(self.pairs.shape[0])

    def __repr__(self) -> str:
        against = "" if self.n_reference is None else f" x {self.n_reference} reference"
        kind = "directed" if self.directed else "undirected"
        extra = ", with distances" if self.distances is not None else ""
        return f"Neighbors(n={self.n}{against}, {len(self)} pairs, {kind}{extra})"

    # -- plain views -------------------------------------------------------

    @property
    def shape(self) -> tuple[int, int]:
        """The shape of the adjacency matrix: (n, n), or (n, n_reference) against a reference."""
        return (self.n, self.n if self.n_reference is None else self.n_reference)

    def _matrix_data(self) -> np.ndarray:
        if self.distances is not None:
            return self.distances
        return np.ones(len(self), dtype=np.uint8)

    def _check_all_pairs(self, what: str) -> None:
        """Raise for a result against a reference, whose pairs join two different sets of rows."""
        if self.n_reference is not None:
            raise ValueError(
                f"{what} needs an all-pairs result; a search against a reference pairs two different sets "
                "(use to_csr() for its rectangular matrix)"
            )

    def _graph_pairs(self, what: str) -> tuple[np.ndarray, np.ndarray | None]:
        """Each undirected pair once (i < j), with its distance: the edges of a graph."""
        self._check_all_pairs(what)
        if not self.directed:
            return self.pairs, self.distances
        keep = self.pairs[:, 0] < self.pairs[:, 1]
        return rows_where(self.pairs, keep), None if self.distances is None else self.distances[keep]

    def degrees(self) -> np.ndarray:
        """The number of neighbours of each genotype (of reference neighbours of each query).

        Returns
        -------
        numpy.ndarray of int64, shape (n,)

        Examples
        --------
        >>> import genograph
        >>> genograph.neighbors(["AA", "AT", "TT"], 1, directed=False).degrees().tolist()
        [1, 2, 1]
        """
        counts = np.bincount(self.pairs[:, 0], minlength=self.n)
        if self.n_reference is None and not self.directed:
            counts = counts + np.bincount(self.pairs[:, 1], minlength=self.n)
        return counts.astype(np.int64)

    def components(self) -> Components:
        """The connected components of the graph (isolated genotypes are components of one).

        Returns
        -------
        Components
            ``labels`` (one per genotype, numbered by smallest member) and
            ``sizes`` (one per component).

        Examples
        --------
        >>> import genograph
        >>> c = genograph.neighbors(["AA", "AT", "GG"], 1).components()
        >>> c.labels.tolist(), c.sizes.tolist()
        ([0, 0, 1], [2, 1])
        """
        from genograph import _search

        self._check_all_pairs("components()")
        # Both orientations of a pair join the same rows: the pairs as they are.
        return Components.from_roots(_search.union_pairs(self.pairs[:, 0], self.pairs[:, 1], self.n))

    # -- sparse matrices ---------------------------------------------------

    def to_csr(self) -> Any:
        """The adjacency matrix as a ``scipy.sparse.csr_array``, built without a sort.

        Each pair is an entry; its value is the pair's distance, or 1 when the
        search returned no distances. A distance of 0 (equal genotypes) is kept
        as an explicit entry: use ``.nnz`` or the structure, not the values, to
        count neighbours, and do not call ``eliminate_zeros()`` on it. For an
        undirected result the matrix is upper triangular (each pair once).
        Needs scipy (``pip install 'genograph[graph]'``).

        Returns
        -------
        scipy.sparse.csr_array
            Shape ``(n, n)``, or ``(n, n_reference)`` against a reference,
            with sorted indices.

        Examples
        --------
        >>> import genograph
        >>> m = genograph.neighbors(["AA", "AT", "TT"], 1, distances=True).to_csr()
        >>> m.toarray().tolist()
        [[0, 1, 0], [1, 0, 1], [0, 1, 0]]
        """
        sparse = require("scipy.sparse", "graph", "to_csr()")
        counts = np.bincount(self.pairs[:, 0], minlength=self.n)
        indptr = np.zeros(self.n + 1, dtype=np.int64)
        np.cumsum(counts, out=indptr[1:])
        indices = np.ascontiguousarray(self.pairs[:, 1])
        matrix = sparse.csr_array((self._matrix_data(), indices, indptr), shape=self.shape)
        matrix.has_sorted_indices = True
        return matrix

    def to_coo(self) -> Any:
        """The adjacency matrix as a ``scipy.sparse.coo_array`` (the same entries as :meth:`to_csr`).

        Returns
        -------
        scipy.sparse.coo_array

        Examples
        --------
        >>> import genograph
        >>> genograph.neighbors(["AA", "AT"], 1).to_coo().coords[0].tolist()
        [0, 1]
        """
        sparse = require("scipy.sparse", "graph", "to_coo()")
        return sparse.coo_array((self._matrix_data(), (self.pairs[:, 0], self.pairs[:, 1])), shape=self.shape)

    # -- graphs ------------------------------------------------------------

    def to_networkx(self) -> Any:
        """The neighbour graph as an undirected ``networkx.Graph``.

        Nodes are 0 to n - 1 (with a ``name`` attribute when the result has
        names), one edge per neighbour pair, with a ``distance`` attribute when
        the search returned distances. Needs networkx (``pip install
        'genograph[graph]'``).

        Returns
        -------
        networkx.Graph

        Examples
        --------
        >>> import genograph
        >>> g = genograph.neighbors(["AA", "AT", "TT"], 1).to_networkx()
        >>> g.number_of_nodes(), sorted(g.edges())
        (3, [(0, 1), (1, 2)])
        """
        networkx = require("networkx", "graph", "to_networkx()")
        pairs, distances = self._graph_pairs("to_networkx()")
        graph = networkx.Graph()
        if self.names is not None:
            graph.add_nodes_from((i, {"name": name}) for i, name in enumerate(self.names.tolist()))
        else:
            graph.add_nodes_from(range(self.n))
        if distances is None:
            graph.add_edges_from(python_tuples(pairs[:, 0], pairs[:, 1]))
        else:
            graph.add_weighted_edges_from(python_tuples(pairs[:, 0], pairs[:, 1], distances), weight="distance")
        return graph

    def to_igraph(self) -> Any:
        """The neighbour graph as an undirected ``igraph.Graph``.

        Vertices are 0 to n - 1 (with a ``name`` attribute when the result
        has names), one edge per neighbour pair, with a ``distance`` attribute
        when the search returned distances. Needs python-igraph (``pip
        install 'genograph[graph]'``).

        Returns
        -------
        igraph.Graph

        Examples
        --------
        >>> import genograph
        >>> g = genograph.neighbors(["AA", "AT", "TT"], 1).to_igraph()
        >>> g.vcount(), g.get_edgelist()
        (3, [(0, 1), (1, 2)])
        """
        igraph = require("igraph", "graph", "to_igraph()")
        pairs, distances = self._graph_pairs("to_igraph()")
        graph = igraph.Graph(n=self.n, edges=python_tuples(pairs[:, 0], pairs[:, 1]), directed=False)
        if self.names is not None:
            graph.vs["name"] = [str(name) for name in self.names.tolist()]
        if distances is not None:
            graph.es["distance"] = distances.tolist()
        return graph

    # -- tables and files --------------------------------------------------

    def _endpoint_names(self) -> tuple[np.ndarray | None, np.ndarray | None]:
        if self.n_reference is None:
            return self.names, self.names
        return self.names, self.reference_names

    def columns(self, names: bool = True) -> dict[str, np.ndarray]:
        """The pairs as the columns ``source``, ``target`` (and ``distance``).

        Parameters
        ----------
        names : bool, default True
            Give the genotypes' names instead of their indices where the result
            has names.
        """
        source, target = self.pairs[:, 0], self.pairs[:, 1]
        source_names, target_names = self._endpoint_names()
        if names and source_names is not None:
            source = source_names[source]
        if names and target_names is not None:
            target = target_names[target]
        out = {"source": source, "target": target}
        if self.distances is not None:
            out["distance"] = self.distances
        return out

    def _arrow_table(self, names: bool = True) -> Any:
        """The columns of :meth:`columns` as a pyarrow Table; None without pyarrow or for names Arrow cannot take.

        Names are gathered by Arrow from one array of the N names, so that no
        NumPy str array of E names (40 bytes a name of 10 letters, then
        converted again to Arrow's strings) is made.
        """
        try:
            import pyarrow
        except ImportError:
            return None
        source_names, target_names = self._endpoint_names()
        columns: dict[str, Any] = {}
        # The names as Arrow holds them, made once where both ends share them.
        held: dict[int, Any] = {}
        for key, index, named in (("source", self.pairs[:, 0], source_names), ("target", self.pairs[:, 1], target_names)):
            column = pyarrow.array(np.ascontiguousarray(index))
            if names and named is not None:
                if id(named) not in held:
                    held[id(named)] = _arrow_names(pyarrow, named)
                if held[id(named)] is None:
                    return None
                column = _gathered_names(pyarrow, *held[id(named)], index, column)
            columns[key] = column
        if self.distances is not None:
            columns["distance"] = pyarrow.array(self.distances)
        return pyarrow.table(columns)

    def _write_delimited(self, handle: Any, sep: str, names: bool = True) -> None:
        """Write the columns as a delimited text table: by Arrow where no field needs quotes, else by :func:`write_text`."""
        named = {id(n): n for n in self._endpoint_names() if n is not None} if names else {}
        if not any(_needs_quotes(n, sep) for n in named.values()):
            table = self._arrow_table(names)
            if table is not None:
                handle.write(sep.join(table.column_names) + "\n")
                _write_arrow_rows(table, handle, sep)
                return
        write_text(self.columns(names=names), handle, sep)

    def _write_parquet(self, path: Any, names: bool = True) -> None:
        """Write the columns to one Parquet file (a path or a writable binary file)."""
        pyarrow = require("pyarrow", "io", "write() to Parquet")
        parquet = require("pyarrow.parquet", "io", "write() to Parquet")
        table = self._arrow_table(names)
        if table is None:
            table = pyarrow.table({k: np.asarray(v) for k, v in self.columns(names=names).items()})
        parquet.write_table(table, path)

    def to_pandas(self, names: bool = False) -> Any:
        """The pairs as a ``pandas.DataFrame`` with columns source, target (and distance).

        Parameters
        ----------
        names : bool, default False
            Give the genotypes' names instead of their int64 indices.

        Returns
        -------
        pandas.DataFrame

        Examples
        --------
        >>> import genograph
        >>> genograph.neighbors(["AA", "AT"], 1, distances=True).to_pandas()
           source  target  distance
        0       0       1         1
        1       1       0         1
        """
        pandas = require("pandas", "io", "to_pandas()")
        return pandas.DataFrame(self.columns(names=names))

    def write(self, path: str | os.PathLike, names: bool = True) -> None:
        """Write the pairs to a file whose format follows its extension.

        ``.tsv`` / ``.txt`` (tab-separated) and ``.csv`` write a header
        ``source``, ``target`` (and ``distance``) and one pair a line, naming
        genotypes by their names where the result has them; ``.parquet`` the
        same columns (needs pyarrow, the ``io`` extra); ``.npy`` the (E, 2)
        pairs array alone; ``.npz`` the arrays ``pairs``, ``distances`` and
        ``names`` that the result has, and ``n``.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        names : bool, default True
            Use the names in text and Parquet files.

        Examples
        --------
        >>> import genograph, os, tempfile
        >>> path = os.path.join(tempfile.mkdtemp(), "edges.tsv")
        >>> genograph.neighbors(["AA", "AT"], 1).write(path)
        >>> print(open(path).read(), end="")  # doctest: +NORMALIZE_WHITESPACE
        source	target
        0	1
        1	0
        """
        suffix = Path(path).suffix.lower()
        if suffix in (".tsv", ".txt", ".tab", ".csv"):
            with open(path, "w", encoding="utf-8", newline="") as handle:
                self._write_delimited(handle, "," if suffix == ".csv" else "\t", names)
        elif suffix == ".parquet":
            self._write_parquet(path, names)
        elif suffix == ".npy":
            np.save(path, self.pairs)
        elif suffix == ".npz":
            arrays: dict[str, np.ndarray] = {"pairs": self.pairs, "n": np.int64(self.n)}
            if self.distances is not None:
                arrays["distances"] = self.distances
            if self.names is not None:
                arrays["names"] = self.names.astype(str)
            np.savez(path, **arrays)
        else:
            raise ValueError(
                f"cannot tell the format of {os.fspath(path)!r} from its extension; "
                "use .tsv, .txt, .csv, .parquet, .npy or .npz"
            )


def write_text(columns: dict[str, np.ndarray], handle: Any, sep: str, chunk: int = 1 << 16) -> None:
    """Write columns as a delimited text table with a header, a chunk of rows at a time.

    Fields holding the separator, quotes or line breaks are quoted as the csv
    module does; plain names and numbers are written as they are. Columns of
    numbers alone go through pyarrow's CSV writer where it is installed
    (about 6 times faster), since numbers never need quotes.
    """
    arrays = list(columns.values())
    handle.write(sep.join(columns) + "\n")
    if arrays and all(a.dtype.kind in "iu" for a in arrays):
        try:
            import pyarrow
        except ImportError:
            pass
        else:
            _write_arrow_rows(pyarrow.table(dict(zip(columns, arrays))), handle, sep)
            return
    writer = csv.writer(handle, delimiter=sep, lineterminator="\n")
    total = arrays[0].shape[0] if arrays else 0
    for start in range(0, total, chunk):
        writer.writerows(zip(*[a[start:start + chunk].tolist() for a in arrays]))


# Rows a piece of text that the Arrow writer makes at a time: some tens of
# MB of text, not the whole table's.
_TEXT_ROWS = 1 << 20


def _write_arrow_rows(table: Any, handle: Any, sep: str) -> None:
    """Write a table's rows, without a header, by pyarrow's CSV writer, a piece at a time.

    Fields are never quoted: the caller knows that none holds the separator,
    a quote or a line break (numbers, or names checked by _needs_quotes).
    """
    import pyarrow
    import pyarrow.csv as arrow_csv

    options = arrow_csv.WriteOptions(include_header=False, delimiter=sep, quoting_style="none")
    handle.flush()
    for start in range(0, table.num_rows, _TEXT_ROWS):
        buffer = pyarrow.BufferOutputStream()
        arrow_csv.write_csv(table.slice(start, _TEXT_ROWS), buffer, options)
        handle.write(buffer.getvalue().to_pybytes().decode("utf-8"))


def _needs_quotes(names: np.ndarray, sep: str) -> bool:
    """Whether a name would be quoted in delimited text (it holds the separator, a quote or a line break)."""
    if names.dtype.kind in "iub":
        return False
    joined = "\x00".join(map(str, names.tolist()))
    return any(mark in joined for mark in (sep, '"', "\n", "\r"))


def _arrow_names(pyarrow: Any, names: np.ndarray) -> tuple[Any, np.ndarray | None] | None:
    """The N names as an Arrow array, with each one's bytes where they are strings; None where Arrow cannot hold them."""
    import pyarrow.compute

    try:
        dictionary = pyarrow.array(names.tolist() if names.dtype == object else names)
    except (pyarrow.ArrowInvalid, pyarrow.ArrowTypeError):
        return None  # names of mixed kinds: the NumPy path writes them as str() does
    if pyarrow.types.is_integer(dictionary.type):
        return dictionary, None
    if not pyarrow.types.is_string(dictionary.type):
        return None  # bytes, floats, ...: written as str() gives them
    return dictionary, np.asarray(pyarrow.compute.binary_length(dictionary).fill_null(0), dtype=np.int64)


def _gathered_names(pyarrow: Any, dictionary: Any, lengths: np.ndarray | None, index: np.ndarray,
                    positions: Any) -> Any:
    """``names[index]`` gathered by Arrow from the names of _arrow_names.

    Strings go in Arrow's 32-bit offsets while the gathered text fits them,
    else in its 64-bit ones.
    """
    if lengths is not None and int(lengths[index].sum()) >= 2**31 - 1:
        dictionary = dictionary.cast(pyarrow.large_string())
    return dictionary.take(positions)
