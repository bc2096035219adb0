// The module `_search`: its definition and exec step, and the entry routines
// of the tile search (neighbour pairs with their distances, neighbour
// counts, components), which bind and convert the arguments and run the
// search without the interpreter lock; each runs through `guarded`
// (python/errors.hpp), where failures become Python exceptions.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/call_control.hpp"
#include "core/placement.hpp"
#include "core/errors.hpp"
#include "core/phase_timer.hpp"
#include "python/arguments.hpp"
#include "python/errors.hpp"
#include "python/module_definition.hpp"
#include "python/numpy_api.hpp"
#include "python/output.hpp"
#include "python/python.hpp"
#include "python/run_unlocked.hpp"
#include "python/setting_warnings.hpp"
#include "search/codon/codon_table.hpp"
#include "search/tile/block_route.hpp"
#include "search/tile/one_word.hpp"
#include "search/tile/tile_search.hpp"
#include "search_module/call_poll.hpp"
#include "search_module/inputs.hpp"

namespace genograph {
namespace {

// The arguments as given (null where left out), by name.
struct Given {
    // Every pointer is borrowed from the call's arguments. A field stays null both when the caller
    // left the argument out and when the function's signature has no such parameter, so `convert`
    // and `convert_controls` can serve functions with different parameter lists.
    PyObject* data = nullptr;
    PyObject* offsets = nullptr;
    PyObject* cutoff = nullptr;
    PyObject* metric = nullptr;
    PyObject* reference = nullptr;
    PyObject* groups = nullptr;
    PyObject* reference_groups = nullptr;
    PyObject* row_range = nullptr;
    PyObject* distances = nullptr;
    PyObject* directed = nullptr;
    PyObject* threads = nullptr;
    PyObject* progress = nullptr;
};

// The converted arguments; `request` points into the others.
struct Converted {
    // Holds the reference to the data array and owns the copied offsets. The request's raw
    // pointers lead into both, so this member must live as long as the request is used.
    SequenceArrays query;
    SequenceArrays reference;
    LargeVector<std::int64_t> groups;
    LargeVector<std::int64_t> reference_groups;
    // True when `reference` was a (data, offsets) tuple. `convert_reference` sets it, and
    // `take_controls` copies it from the prepared set.
    bool query_mode = false;
    bool distances = false;
    // This default also decides for functions that have no `directed` parameter: they start from
    // directed pairs, and `component_roots` then chooses its own pairing.
    bool directed = true;
    // 0 means all pool threads.
    std::size_t threads = 0;
    // Borrowed, so it may be used only while the call that passed it is running.
    PyObject* progress = nullptr;
    // Holds raw pointers and no ownership. In a method of a prepared set the members above stay
    // empty and these pointers lead into the `Converted` that the set keeps.
    tile::Request request;
};

// Converts the arguments that choose what a call does with its rows (the row
// range of `rows` rows, the output flags, the threads, the progress) into
// `out` and `range`; false with the Python error set at the first refusal.
bool convert_controls(const Given& given, std::size_t rows, Converted& out,
                      std::pair<std::size_t, std::size_t>& range) {
    // Converted even when `row_range` was left out, since every search needs a range. The flags
    // and the thread count below are converted only when given, so otherwise the defaults in `out`
    // stand.
    const std::optional<std::pair<std::size_t, std::size_t>> given_range = convert_row_range(given.row_range, rows);
    if (!given_range) return false;
    range = *given_range;
    if (given.distances != nullptr) {
        const std::optional<bool> flag = convert_flag(given.distances);
        if (!flag) return false;
        out.distances = *flag;
    }
    if (given.directed != nullptr) {
        const std::optional<bool> flag = convert_flag(given.directed);
        if (!flag) return false;
        out.directed = *flag;
    }
    if (given.threads != nullptr) {
        const std::optional<std::uint64_t> threads = convert_count(given.threads, "threads");
        if (!threads) return false;
        out.threads = static_cast<std::size_t>(*threads);
    }
    if (given.progress != nullptr && !check_progress(given.progress)) return false;
    out.progress = given.progress;
    return true;
}

// The pairing of a search in query mode or, in self mode, of directed or undirected pairs.
tile::Pairing pairing_of(bool query_mode, bool directed) {
    // Query mode wins over `directed`: with a reference, `directed=False` still gives
    // `Pairing::query`.
    return query_mode ? tile::Pairing::query : (directed ? tile::Pairing::directed : tile::Pairing::upper);
}

// Converts and checks every argument, in parameter order; false with the
// Python error set at the first refusal.
bool convert(const Given& given, Converted& out) {
    // The query comes first because its row count is the measure for later arguments: `groups`
    // must have that many labels and `row_range` must end within it.
    std::optional<SequenceArrays> query = convert_sequences(given.data, given.offsets, "data");
    if (!query) return false;
    out.query = std::move(*query);
    const std::optional<std::uint64_t> cutoff = convert_count(given.cutoff, "cutoff");
    if (!cutoff) return false;
    const std::optional<tile::Metric> metric = convert_metric(given.metric);
    if (!metric) return false;
    // Sets `out.query_mode` as a side effect, and the checks on labels, the pairing and the letter
    // check below all read it. Without a reference the result is an empty `SequenceArrays`, whose
    // count is 0.
    std::optional<SequenceArrays> reference = convert_reference(given.reference, out.query_mode);
    if (!reference) return false;
    out.reference = std::move(*reference);
    // Kept apart from the label vectors because an empty vector does not tell whether labels were
    // given: zero rows with a label array also give an empty one.
    bool has_groups = false, has_reference_groups = false;
    std::optional<LargeVector<std::int64_t>> groups = convert_labels(given.groups, out.query.count(), "groups", has_groups);
    if (!groups) return false;
    out.groups = std::move(*groups);
    // Refused before the conversion below, which would otherwise measure the labels against a
    // reference of 0 rows and could only complain about their length.
    if (!out.query_mode && given.reference_groups != nullptr && given.reference_groups != Py_None) {
        PyErr_SetString(PyExc_ValueError, "reference_groups needs a reference");
        return false;
    }
    std::optional<LargeVector<std::int64_t>> reference_groups = convert_labels(
        given.reference_groups, out.reference.count(), "reference_groups", has_reference_groups);
    if (!reference_groups) return false;
    out.reference_groups = std::move(*reference_groups);
    // Labels on one side alone leave nothing to compare them with. In self mode `groups` alone is
    // enough, because the query rows and their labels also serve as the reference.
    if (out.query_mode && has_groups != has_reference_groups) {
        PyErr_SetString(PyExc_ValueError, "with a reference, give both groups and reference_groups, or neither");
        return false;
    }
    std::pair<std::size_t, std::size_t> range;
    if (!convert_controls(given, out.query.count(), out, range)) return false;

    // The request is filled only now that all the arrays have been moved into `out`. It takes
    // addresses from the members of `out`, never from the local optionals, which end with this
    // function.
    tile::Request& request = out.request;
    auto rows_of = [](const SequenceArrays& sequences, const LargeVector<std::int64_t>& labels, bool labelled) {
        return tile::Rows{sequences.data, sequences.offsets.data(), sequences.count(),
                          labelled ? labels.data() : nullptr};
    };
    request.query = rows_of(out.query, out.groups, has_groups);
    // In self mode the reference is the same rows with the same labels, so the search reads both
    // sides in one way whatever the mode.
    request.reference = out.query_mode ? rows_of(out.reference, out.reference_groups, has_reference_groups)
                                       : request.query;
    request.pairing = pairing_of(out.query_mode, out.directed);
    request.metric = *metric;
    request.cutoff = *cutoff;
    request.first = range.first;
    request.last = range.second;
    // The letter check reads the sequence bytes, so it comes after the refusals that need only the
    // arguments themselves. In self mode the reference is the query just checked and needs no
    // second pass.
    if (*metric == tile::Metric::codon) {
        const DistanceTable& table = distance_table();
        request.table = table.data();
        if (!check_letters(out.query, table, "data")) return false;
        if (out.query_mode && !check_letters(out.reference, table, "reference")) return false;
    }
    return true;
}

// Binds the arguments to their names; false with the Python error set.
bool bind_arguments(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Given& given) {
    // Sized for the longest signature bound here, the 12 parameters of `neighbors()`.
    // `bind_keywords` writes `signature.count` slots, so a longer signature needs a larger array.
    PyObject* slots[12];
    if (!bind_keywords(signature, args, nargs, kwnames, slots)) return false;
    // Matching by name, not by position, lets signatures of different order and length share this
    // function: `threads` is slot 10 in `neighbors()`, slot 8 in `count_neighbors()` and slot 3 in
    // `PreparedSet.neighbors()`. A new parameter needs a field in `Given` and a branch here, or
    // its value is bound and then dropped.
    for (std::size_t p = 0; p < signature.count; ++p) {
        const std::string name = signature.names[p];
        PyObject* value = slots[p];
        if (name == "data") given.data = value;
        else if (name == "offsets") given.offsets = value;
        else if (name == "cutoff") given.cutoff = value;
        else if (name == "metric") given.metric = value;
        else if (name == "reference") given.reference = value;
        else if (name == "groups") given.groups = value;
        else if (name == "reference_groups") given.reference_groups = value;
        else if (name == "row_range") given.row_range = value;
        else if (name == "distances") given.distances = value;
        else if (name == "directed") given.directed = value;
        else if (name == "threads") given.threads = value;
        else if (name == "progress") given.progress = value;
    }
    // Every function ends in NumPy arrays: fail before any work if NumPy
    // cannot be used.
    ensure_numpy_api();
    // A false result counts as a failed binding, so the call ends before any argument is
    // converted.
    return warn_about_settings();
}

// Binds and converts; false with the Python error set.
bool take_arguments(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out) {
    Given given;
    // Conversion runs only after a successful binding. `given` ends here, and what the search
    // needs later is in `out`.
    return bind_arguments(signature, args, nargs, kwnames, given) && convert(given, out);
}

// The search of the request's row range over `set` or, where it is null,
// over a set of its own, without the interpreter lock; null with a
// ValueError set when a group's rows differ in length.
tile::PreparedPtr prepare_unlocked(const tile::Request& request, const tile::PreparedSetPtr& set) {
    // The outcome is either an `InputError` or the prepared search. The error travels out of the
    // unlocked part as a value, because a Python exception may be set only with the interpreter
    // lock held, which is the case again once `run_unlocked` returns.
    Outcome<tile::PreparedPtr> prepared;
    run_unlocked([&] { prepared = set ? tile::prepare(set, request) : tile::prepare(request); });
    if (auto* error = std::get_if<InputError>(&prepared)) {
        raise_input_error(*error);
        return nullptr;
    }
    return std::move(std::get<tile::PreparedPtr>(prepared));
}

// The smallest unsigned dtype that holds every distance up to the cutoff.
std::pair<int, std::size_t> distance_dtype(std::uint64_t cutoff) {
    // The cutoff itself must fit, as a pair at exactly that distance is a neighbour: 255 gives
    // uint8, 256 gives uint16, 65535 still gives uint16 and 65536 gives uint32.
    if (cutoff < 256) return {NPY_UINT8, 1};
    if (cutoff < 65536) return {NPY_UINT16, 2};
    return {NPY_UINT32, 4};
}

// The result of a route that kept each pair's distance as it found the
// pair: the edges and, when asked, their distances (uint8: the routes take
// cutoffs below 256), copied without the interpreter lock.
PyObject* routed_result(EdgeStorage& edges, const LargeVector<std::uint8_t>& kept, bool with_distances,
                        PolledCall& call) {
    OwnedRef distances;
    if (with_distances) {
        // Allocated with the lock held and sized from `edges.count`, which has to be read before
        // `edges` is moved away below. `kept` must hold exactly one distance per edge, since the
        // copy runs over its whole length.
        distances = new_array(NPY_UINT8, edges.count);
        if (!distances) return nullptr;
        auto* out = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(distances.get())));
        // Ends with this block, so the lock is held again before the edges become a NumPy array.
        Unlocked unlocked;
        std::copy(kept.begin(), kept.end(), out);
    }
    OwnedRef pairs = edges_to_numpy(std::move(edges));
    // On failure the Python error is already set, and the `OwnedRef`s drop both arrays on return.
    if (!call.finish()) return nullptr;
    // `PyTuple_Pack` takes its own references, so the `OwnedRef`s may release theirs afterwards.
    // Without distances the second item is None, which keeps the result a pair in each case.
    return PyTuple_Pack(2, pairs.get(), distances ? distances.get() : Py_None);
}

constexpr const char* neighbors_names[] = {"data",      "offsets",   "cutoff",   "metric",
                                           "reference", "groups",    "reference_groups", "row_range",
                                           "distances", "directed",  "threads",  "progress"};
// The numbers are the parameter count, how many may be given by position and how many must be
// given. With 3 and 3, `data`, `offsets` and `cutoff` are required and everything from `metric` on
// is keyword only. The first number must match the length of the name array.
constexpr KeywordSignature neighbors_signature{"neighbors()", neighbors_names, 12, 3, 3};

// The (pairs, distances) tuple of `in`'s request, searched over `set`
// when it is not null.
PyObject* neighbor_pairs(const Converted& in, const tile::PreparedSetPtr& set) {
    // The search tries its routes in turn: the one-word route, the block route, then a prepared
    // search, first by the range route and last by the general one. A route that does not take the
    // request returns an empty optional and the next one is tried; the first that returns edges
    // gives the result.
    const phase_timer::Phase phase("neighbors");
    // Must exist before the first search and last until `finish()`, as it carries the thread limit
    // and the progress callable for every route below.
    PolledCall call(in.threads, in.progress);
    std::optional<tile::RoutedEdges> one_word;
    {
        Unlocked unlocked;
        one_word = tile::one_word_edges(in.request, in.distances);
    }
    if (one_word) return routed_result(one_word->edges, one_word->distances, in.distances, call);
    // A prepared set has its reference rows indexed already: a query tile
    // of fewer rows than 1/64 of them looks its rows up there, rather than
    // having the block searches group all of them again.
    const tile::Request& request = in.request;
    // With 6400 reference rows, a tile of 99 rows is small (64 * 99 = 6336 < 6400) and one of 100
    // rows is not (6400 < 6400 is false). Without a set there is no index to reuse, so the block
    // route is always tried.
    const bool small_tile = set && request.pairing == tile::Pairing::query &&
                            64 * (request.last - request.first) < request.reference.count;
    std::optional<tile::RoutedEdges> blocks;
    if (!small_tile) {
        Unlocked unlocked;
        blocks = tile::block_route_edges(request, in.distances);
    }
    if (blocks) return routed_result(blocks->edges, blocks->distances, in.distances, call);
    // With a null `set` the rows are indexed here for this call alone; otherwise the search uses
    // the indexes the set already has.
    tile::PreparedPtr prepared = prepare_unlocked(in.request, set);
    if (!prepared) return nullptr;
    std::optional<tile::RoutedEdges> routed;
    {
        Unlocked unlocked;
        routed = tile::range_route_edges(*prepared, in.distances);
        // A route that succeeded has no more use for the prepared search, so its memory goes
        // before the result arrays are allocated. Otherwise it must stay, because `find_neighbors`
        // below reads it.
        if (routed) prepared.reset();
    }
    if (routed) return routed_result(routed->edges, routed->distances, in.distances, call);
    tile::Found found;
    EdgeStorage edges;
    {
        Unlocked unlocked;
        // The general search has two passes. This one finds the neighbours and their total, which
        // gives the exact size of the arrays, and `write_found` then fills them. The second pass
        // gets only `found`, as `prepared` is released in between.
        found = tile::find_neighbors(*prepared, in.distances);
        // The indexes go before the result is allocated (unless a prepared set keeps them).
        prepared.reset();
        edges.count = static_cast<std::size_t>(found.total);
        // With no pairs nothing is allocated and `edges.pairs` stays null.
        if (edges.count != 0) edges.pairs.reset(allocate_edge_pairs(edges.count));
    }
    OwnedRef distances;
    void* distance_data = nullptr;
    // The type follows from the cutoff and not from the largest distance found, so the results of
    // consecutive row ranges share one dtype and can be concatenated. With a cutoff of 300, a tile
    // whose distances are all below 10 still returns uint16.
    const auto [distance_type, distance_bytes] = distance_dtype(in.request.cutoff);
    if (in.distances) {
        // Creating a NumPy array needs the interpreter lock, which is why the unlocked work is
        // split into one scope before this step and another after it.
        distances = new_array(distance_type, edges.count);
        if (!distances) return nullptr;
        distance_data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(distances.get()));
    }
    {
        Unlocked unlocked;
        // `distance_data` is null when no distances were asked for. Otherwise `distance_bytes`
        // must be the element size of the array just made, as the pointer itself carries no type.
        tile::write_found(found, edges.pairs.get(), distance_data, distance_bytes);
    }
    OwnedRef pairs = edges_to_numpy(std::move(edges));
    if (!call.finish()) return nullptr;
    return PyTuple_Pack(2, pairs.get(), distances ? distances.get() : Py_None);
}

PyObject* neighbors(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Lives until the result is built, so the request's pointers stay valid through the whole
        // search, including the parts that run without the interpreter lock.
        Converted in;
        if (!take_arguments(neighbors_signature, args, nargs, kwnames, in)) return nullptr;
        return neighbor_pairs(in, nullptr);
    });
}

constexpr const char* count_names[] = {"data",   "offsets",          "cutoff",    "metric",  "reference",
                                       "groups", "reference_groups", "row_range", "threads", "progress"};
// Has no `distances` or `directed` parameter, so both keep their defaults from `Converted`.
constexpr KeywordSignature count_signature{"count_neighbors()", count_names, 10, 3, 3};

PyObject* count_neighbors(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Converted in;
        if (!take_arguments(count_signature, args, nargs, kwnames, in)) return nullptr;
        // Counts are of every neighbour, whichever side of the row it lies.
        if (in.request.pairing == tile::Pairing::upper) in.request.pairing = tile::Pairing::directed;
        PolledCall call(in.threads, in.progress);
        // One element per row of the range, not per row of the input: the range (10, 25) gives 15
        // counts, the first of them for row 10.
        OwnedRef counts = new_array(NPY_INT64, in.request.last - in.request.first);
        if (!counts) return nullptr;
        auto* out = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(counts.get())));
        bool routed = false;
        {
            Unlocked unlocked;
            // The array starts with its data unset, so whichever search runs has to write every
            // element, the zeros of rows without neighbours included. A false result hands the
            // whole array to the prepared search below.
            routed = tile::block_route_counts(in.request, out);
        }
        if (!routed) {
            tile::PreparedPtr prepared = prepare_unlocked(in.request, nullptr);
            if (!prepared) return nullptr;
            // Declared after `prepared` and therefore destroyed before it: the interpreter lock is
            // held again by the time the prepared search is freed.
            Unlocked unlocked;
            tile::count_neighbors(*prepared, out);
        }
        if (!call.finish()) return nullptr;
        return counts.release();
    });
}

constexpr const char* components_names[] = {"data",   "offsets",   "cutoff",  "metric",
                                            "groups", "row_range", "threads", "progress"};
// Takes no `reference`, so `query_mode` stays false and the request always pairs the rows with
// each other.
constexpr KeywordSignature components_signature{"components()", components_names, 8, 3, 3};

// The labels of `in`'s request (self mode), searched over `set` when it is
// not null.
PyObject* component_roots(Converted& in, const tile::PreparedSetPtr& set) {
    // Over all rows each pair is needed once; a tile takes the pairs
    // whose first member it holds, both orientations.
    const bool whole = in.request.first == 0 && in.request.last == in.request.query.count;
    // Replaces the pairing that the conversion chose. With 5 rows and the tile (2, 4), the pair of
    // rows 1 and 3 has its smaller member outside the tile; directed pairing still finds it there
    // as (3, 1). An input of no rows counts as whole, since its range is (0, 0).
    in.request.pairing = whole ? tile::Pairing::upper : tile::Pairing::directed;
    PolledCall call(in.threads, in.progress);
    // Sized for all rows even when only a tile is searched: the labels are global row numbers, and
    // merging the tiles needs arrays of the same length.
    OwnedRef labels = new_array(NPY_INT64, in.request.query.count);
    if (!labels) return nullptr;
    auto* out = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(labels.get())));
    // A set prepared for its tiles is searched as they are.
    bool routed = false;
    if (set == nullptr) {
        Unlocked unlocked;
        routed = tile::block_route_components(in.request, out);
    }
    if (!routed) {
        tile::PreparedPtr prepared = prepare_unlocked(in.request, set);
        if (!prepared) return nullptr;
        Unlocked unlocked;
        // Fills the whole array, whose data is still unset when the block route was skipped or did
        // not take the request.
        tile::component_labels(*prepared, out);
    }
    if (!call.finish()) return nullptr;
    return labels.release();
}

PyObject* components(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Converted in;
        if (!take_arguments(components_signature, args, nargs, kwnames, in)) return nullptr;
        return component_roots(in, nullptr);
    });
}

constexpr const char* union_names[] = {"first", "second", "count", "threads"};
constexpr KeywordSignature union_signature{"union_pairs()", union_names, 4, 3, 3};

// The components of the graph of the edges (first[k], second[k]) on
// `count` rows: each row's smallest row of its component.
PyObject* union_pairs(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // One slot per name of `union_signature`. These parameters have no place in `Given`, so
        // this function binds them directly and repeats the NumPy and settings steps of
        // `bind_arguments`.
        PyObject* slots[4];
        if (!bind_keywords(union_signature, args, nargs, kwnames, slots)) return nullptr;
        ensure_numpy_api();
        if (!warn_about_settings()) return nullptr;
        // Holds the column and its length. The column reads the caller's array in place, and the
        // call's arguments keep that array alive until the function returns.
        const auto first = convert_row_column(slots[0], "first");
        if (!first) return nullptr;
        const auto second = convert_row_column(slots[1], "second");
        if (!second) return nullptr;
        // The union reads both columns up to the length of the first, so a shorter second one
        // would be read past its end.
        if (first->second != second->second) {
            PyErr_Format(PyExc_ValueError, "first and second must have the same length, got %zu and %zu",
                         first->second, second->second);
            return nullptr;
        }
        const std::optional<std::uint64_t> count = convert_count(slots[2], "count");
        if (!count) return nullptr;
        std::size_t threads = 0;
        if (slots[3] != nullptr) {
            const std::optional<std::uint64_t> limit = convert_count(slots[3], "threads");
            if (!limit) return nullptr;
            threads = static_cast<std::size_t>(*limit);
        }
        // There is no `progress` parameter here, hence the null.
        PolledCall call(threads, nullptr);
        OwnedRef roots = new_array(NPY_INT64, static_cast<std::size_t>(*count));
        if (!roots) return nullptr;
        auto* out = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(roots.get())));
        // Set to the number of an edge with a row outside the range, and empty when all edges fit.
        // The search runs without the interpreter lock and so can only report the edge; the
        // exception is raised afterwards.
        std::optional<std::size_t> outside;
        {
            Unlocked unlocked;
            outside = pair_component_roots(first->first, second->first, first->second,
                                           static_cast<std::size_t>(*count), out);
        }
        // Checked before `outside`, so that an error already set by the call is returned as it is
        // and not replaced by the ValueError below.
        if (!call.finish()) return nullptr;
        if (outside) {
            PyErr_Format(PyExc_ValueError, "edge %zu joins rows %lld and %lld: rows must be 0 to count - 1 = %llu",
                         *outside, static_cast<long long>(first->first.at(*outside)),
                         static_cast<long long>(second->first.at(*outside)),
                         static_cast<unsigned long long>(*count) - 1);
            return nullptr;
        }
        return roots.release();
    });
}

// A prepared set as a Python object: the converted arguments of the call
// that made it (the sequences stay referenced, their offsets and labels
// are copies) and the set built from them, which points into them. Each
// method searches a row range of those rows over the set, so that the tiles
// of one worker build the reference rows' indexes once.
struct PreparedSetState {
    // Declared before `set` so that it is destroyed after it: members go in reverse order, and the
    // set points into these arguments.
    Converted arguments;
    tile::PreparedSetPtr set;
};

// Python's allocator makes this object and runs no C++ constructor. The state is therefore a plain
// pointer that `prepare` assigns and `prepared_set_dealloc` deletes.
struct PreparedSetObject {
    PyObject_HEAD
    PreparedSetState* state;  // owned
};

// The reference is valid as long as `self` is, and the caller of a method keeps `self` alive for
// the whole call.
const PreparedSetState& state_of(PyObject* self) { return *reinterpret_cast<PreparedSetObject*>(self)->state; }

void prepared_set_dealloc(PyObject* self) {
    // Drops the reference to the sequence arrays too, which needs the interpreter lock; Python
    // holds it when it calls this function.
    delete reinterpret_cast<PreparedSetObject*>(self)->state;
    // Read before the object is freed, because the type is still needed afterwards to give back
    // its reference.
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// Binds a method's arguments and converts them into `in`: the request of
// the set's rows, with the method's row range, pairing and controls.
bool take_controls(const KeywordSignature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const PreparedSetState& state, Converted& in) {
    Given given;
    if (!bind_arguments(signature, args, nargs, kwnames, given)) return false;
    // A copy, so each call sets its own range and pairing and leaves the set unchanged. This
    // matters because the lock is released during a search and another thread may then call a
    // method of the same set.
    in.request = state.arguments.request;
    in.query_mode = state.arguments.query_mode;
    std::pair<std::size_t, std::size_t> range;
    // The row count comes from the request: `in.query` is empty here, so `in.query.count()` would
    // be 0 and would refuse every range but (0, 0).
    if (!convert_controls(given, in.request.query.count, in, range)) return false;
    in.request.first = range.first;
    in.request.last = range.second;
    // Worked out again because the copied request has the pairing of the `prepare()` call, which
    // has no `directed` parameter.
    in.request.pairing = pairing_of(in.query_mode, in.directed);
    return true;
}

constexpr const char* set_neighbors_names[] = {"row_range", "distances", "directed", "threads", "progress"};
// The zeros make every parameter optional and keyword only.
constexpr KeywordSignature set_neighbors_signature{"PreparedSet.neighbors()", set_neighbors_names, 5, 0, 0};

PyObject* set_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const PreparedSetState& state = state_of(self);
        Converted in;
        if (!take_controls(set_neighbors_signature, args, nargs, kwnames, state, in)) return nullptr;
        // The set stays owned by the state, so the indexes remain for the next call after this
        // search has released its own prepared part.
        return neighbor_pairs(in, state.set);
    });
}

constexpr const char* set_components_names[] = {"row_range", "threads", "progress"};
constexpr KeywordSignature set_components_signature{"PreparedSet.components()", set_components_names, 3, 0, 0};

PyObject* set_components(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const PreparedSetState& state = state_of(self);
        Converted in;
        if (!take_controls(set_components_signature, args, nargs, kwnames, state, in)) return nullptr;
        // `component_roots` gives one label per query row and replaces the pairing by a self-mode
        // one, so a set with a reference would lose its query pairing there.
        if (in.query_mode) {
            PyErr_SetString(PyExc_ValueError, "components() needs a set prepared without a reference");
            return nullptr;
        }
        return component_roots(in, state.set);
    });
}

// The first line of each text, up to the `--` and the blank line, has the form from which Python
// takes `__text_signature__`. It must begin with the method's own name, and `inspect.signature`
// depends on it.
PyMethodDef prepared_set_methods[] = {
    {"neighbors", as_method<set_neighbors>(), METH_FASTCALL | METH_KEYWORDS,
     "neighbors(*, row_range=None, distances=False, directed=True, threads=0, progress=None)\n--\n\n"
     "Neighbour pairs of a row range over the prepared rows: as ``_search.neighbors``\n"
     "with the arguments the set was prepared with."},
    {"components", as_method<set_components>(), METH_FASTCALL | METH_KEYWORDS,
     "components(*, row_range=None, threads=0, progress=None)\n--\n\n"
     "Component roots of a row range's pairs over the prepared rows: as\n"
     "``_search.components`` with the arguments the set was prepared with."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot prepared_set_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_set_dealloc)},
    {Py_tp_methods, prepared_set_methods},
    {Py_tp_doc, const_cast<char*>("Sequences grouped and indexed once for the searches of several row ranges; "
                                   "made by _search.prepare(). The sequences must not change while it lives.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have a null state, which
// `state_of` dereferences. `prepare()` is the only way to make one.
PyType_Spec prepared_set_spec = {
    "genograph._search.PreparedSet",
    sizeof(PreparedSetObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    prepared_set_slots,
};

// Process-wide, created once under the interpreter lock (by the exec step),
// never released; null with the error set when it cannot be made.
PyTypeObject* prepared_set_type() {
    // Stays null after a failed creation, so the next call tries again.
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&prepared_set_spec);
    return reinterpret_cast<PyTypeObject*>(type);
}

constexpr const char* prepare_names[] = {"data",   "offsets",          "cutoff",  "metric",  "reference",
                                         "groups", "reference_groups", "threads", "progress"};
// Leaves out `row_range`, `distances` and `directed`, which each method of the set takes for
// itself.
constexpr KeywordSignature prepare_signature{"prepare()", prepare_names, 9, 3, 3};

PyObject* prepare(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Made on the heap before the conversion and never moved, because the request, and later
        // the set, point into its arguments. On any early return the `unique_ptr` frees it.
        auto state = std::make_unique<PreparedSetState>();
        Converted& in = state->arguments;
        if (!take_arguments(prepare_signature, args, nargs, kwnames, in)) return nullptr;
        const phase_timer::Phase phase("prepare");
        PolledCall call(in.threads, in.progress);
        Outcome<tile::PreparedSetPtr> set;
        run_unlocked([&] { set = tile::prepare_set(in.request); });
        if (auto* error = std::get_if<InputError>(&set)) {
            raise_input_error(*error);
            return nullptr;
        }
        state->set = std::move(std::get<tile::PreparedSetPtr>(set));
        // The progress callable is borrowed for this call only: the set keeps none.
        in.progress = nullptr;
        if (!call.finish()) return nullptr;
        PyTypeObject* type = prepared_set_type();
        if (type == nullptr) return nullptr;
        // The type's allocator also takes a reference to the type for each instance, the one that
        // `prepared_set_dealloc` gives back.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* object = alloc(type, 0);
        if (object == nullptr) return nullptr;
        // Ownership passes to the object only here, after the last step that can fail.
        reinterpret_cast<PreparedSetObject*>(object)->state = state.release();
        return object;
    });
}

// Text shared by the docs of the four functions that take sequences. The macros expand to string
// literals that the compiler joins with their neighbours, so each has to end in a newline.
#define GENOGRAPH_SEQUENCE_PARAMETERS                                                                  \
    "data : numpy.ndarray[uint8]\n"                                                                    \
    "    All sequences' bytes back to back (1-D, C-contiguous).\n"                                     \
    "offsets : numpy.ndarray[int64]\n"                                                                 \
    "    N + 1 ascending offsets: sequence i is ``data[offsets[i]:offsets[i + 1]]``.\n"                \
    "cutoff : int\n"                                                                                   \
    "    Largest distance of a neighbour pair (>= 0).\n"                                               \
    "metric : {'hamming', 'codon'}\n"                                                                  \
    "    Byte-wise Hamming distance, or the summed least base changes per\n"                           \
    "    amino-acid position (the distance of ``_native.codon_neighbors``).\n"

// For the functions that accept a reference. `components()` has none and describes `groups` in its
// own text.
#define GENOGRAPH_QUERY_PARAMETERS                                                                     \
    "reference : tuple of (numpy.ndarray, numpy.ndarray), optional\n"                                  \
    "    ``(data, offsets)`` of reference sequences: pair each query row with\n"                       \
    "    the reference rows within the cutoff instead of with the other rows.\n"                      \
    "groups, reference_groups : numpy.ndarray[int64], optional\n"                                      \
    "    One label per sequence (query / reference); only rows of equal label\n"                       \
    "    are paired. All rows of one label must have one length.\n"

// For the functions that report progress. `union_pairs()` does not and documents `threads` itself.
#define GENOGRAPH_CONTROL_PARAMETERS                                                                   \
    "threads : int\n"                                                                                  \
    "    At most this many pool threads for this call (0: all).\n"                                     \
    "progress : callable, optional\n"                                                                  \
    "    ``progress(done, total)``, called on the calling thread at most about\n"                      \
    "    ten times a second; an exception from it cancels the call and propagates.\n"

// The signature lines are plain text that nothing checks against the code. A changed parameter has
// to be changed here, in the function's name array and signature, and, for a default such as
// `directed=True`, in `Converted`.
PyMethodDef methods[] = {
    {"neighbors", as_method<neighbors>(), METH_FASTCALL | METH_KEYWORDS,
     "neighbors(data, offsets, cutoff, *, metric='hamming', reference=None, groups=None, "
     "reference_groups=None, row_range=None, distances=False, directed=True, threads=0, progress=None)\n--\n\n"
     "Neighbour pairs within a cutoff, with their distances, in one pass.\n"
     "\n"
     "Parameters\n"
     "----------\n" GENOGRAPH_SEQUENCE_PARAMETERS GENOGRAPH_QUERY_PARAMETERS
     "row_range : tuple of (int, int), optional\n"
     "    Only rows ``start <= i < stop`` as first member (a tile; indices stay\n"
     "    global). Consecutive ranges concatenate to the whole result.\n"
     "distances : bool\n"
     "    Also return each pair's distance, in the smallest unsigned dtype that\n"
     "    holds the cutoff.\n"
     "directed : bool\n"
     "    Both (i, j) and (j, i) (True) or i < j only (False); ignored with a\n"
     "    reference.\n" GENOGRAPH_CONTROL_PARAMETERS
     "\n"
     "Returns\n"
     "-------\n"
     "tuple of (numpy.ndarray, numpy.ndarray or None)\n"
     "    The (E, 2) int64 pairs sorted by first then second member, and their\n"
     "    distances (or None)."},
    {"count_neighbors", as_method<count_neighbors>(), METH_FASTCALL | METH_KEYWORDS,
     "count_neighbors(data, offsets, cutoff, *, metric='hamming', reference=None, groups=None, "
     "reference_groups=None, row_range=None, threads=0, progress=None)\n--\n\n"
     "The number of neighbours of each row, found without storing any pair.\n"
     "\n"
     "Parameters\n"
     "----------\n" GENOGRAPH_SEQUENCE_PARAMETERS GENOGRAPH_QUERY_PARAMETERS
     "row_range : tuple of (int, int), optional\n"
     "    Only rows ``start <= i < stop`` are counted.\n" GENOGRAPH_CONTROL_PARAMETERS
     "\n"
     "Returns\n"
     "-------\n"
     "numpy.ndarray[int64]\n"
     "    One count per row of the range (all rows by default); their sum is\n"
     "    the number of directed pairs."},
    {"components", as_method<components>(), METH_FASTCALL | METH_KEYWORDS,
     "components(data, offsets, cutoff, *, metric='hamming', groups=None, row_range=None, threads=0, "
     "progress=None)\n--\n\n"
     "Connected components of the neighbour graph, by union-find during the search.\n"
     "\n"
     "Parameters\n"
     "----------\n" GENOGRAPH_SEQUENCE_PARAMETERS
     "groups : numpy.ndarray[int64], optional\n"
     "    One label per sequence; only rows of equal label are paired.\n"
     "row_range : tuple of (int, int), optional\n"
     "    Only the pairs whose first member lies in ``start <= i < stop`` are\n"
     "    used (a tile's forest; merging the tiles' labels gives the whole).\n" GENOGRAPH_CONTROL_PARAMETERS
     "\n"
     "Returns\n"
     "-------\n"
     "numpy.ndarray[int64]\n"
     "    For each row, the smallest row index of its component."},
    {"prepare", as_method<prepare>(), METH_FASTCALL | METH_KEYWORDS,
     "prepare(data, offsets, cutoff, *, metric='hamming', reference=None, groups=None, "
     "reference_groups=None, threads=0, progress=None)\n--\n\n"
     "The reference rows grouped and indexed once, for searches of several row ranges.\n"
     "\n"
     "Parameters\n"
     "----------\n" GENOGRAPH_SEQUENCE_PARAMETERS GENOGRAPH_QUERY_PARAMETERS GENOGRAPH_CONTROL_PARAMETERS
     "\n"
     "Returns\n"
     "-------\n"
     "PreparedSet\n"
     "    Its ``neighbors(row_range=..., distances=..., directed=...)`` and\n"
     "    ``components(row_range=...)`` return what ``neighbors`` and ``components``\n"
     "    return for these arguments, without indexing the rows again. It keeps\n"
     "    the sequences referenced and its indexes until it is deleted."},
    {"union_pairs", as_method<union_pairs>(), METH_FASTCALL | METH_KEYWORDS,
     "union_pairs(first, second, count, *, threads=0)\n--\n\n"
     "Connected components of the graph of given edges, by union-find on the pool.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "first, second : numpy.ndarray[int64]\n"
     "    1-D, of one length, any stride (the columns of an (E, 2) pairs array):\n"
     "    the edges (first[k], second[k]), rows 0 to count - 1.\n"
     "count : int\n"
     "    The number of rows.\n"
     "threads : int\n"
     "    At most this many pool threads for this call (0: all).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "numpy.ndarray[int64]\n"
     "    For each row, the smallest row index of its component."},
    {nullptr, nullptr, 0, nullptr},
};

// The exec step: __all__ lists the functions; PreparedSet is the type of
// prepare()'s results.
int exec_module(PyObject* module) {
    // The format needs one `s` per name, so a sixth function means a sixth letter as well.
    OwnedRef all = OwnedRef::steal(
        Py_BuildValue("[sssss]", "neighbors", "count_neighbors", "components", "prepare", "union_pairs"));
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
    // Creating the type during import means that a failure shows up there, and `prepare()` later
    // finds the type ready.
    PyTypeObject* type = prepared_set_type();
    if (type == nullptr) return -1;
    // The module takes its own reference, and the static pointer in `prepared_set_type` keeps
    // another. The result follows the exec convention: 0 for success, -1 with an error set.
    return PyObject_SetAttrString(module, "PreparedSet", reinterpret_cast<PyObject*>(type));
}

// At namespace scope so that it outlives the import: the module's functions go on using the method
// table it refers to.
ModuleDefinition module_definition{
    "_search", "Tile searches of genograph: neighbour pairs with distances, neighbour counts, components.", methods,
    exec_module};

}  // namespace
}  // namespace genograph

// Python looks up this symbol by name, as `PyInit_` followed by the module name `_search`, hence
// the two underscores. It stands outside the namespaces as a plain exported C function.
PyMODINIT_FUNC PyInit__search(void) { return genograph::module_definition.init(); }
