import inspect
import math

import pytest

import tarnwell


@pytest.fixture
def store(tmp_path):
    return tarnwell.Tarnwell(str(tmp_path / "store"))


def test_new_store_on_a_missing_directory(tmp_path):
    path = tmp_path / "a" / "b"
    store = tarnwell.Tarnwell(str(path))
    assert path.is_dir()
    assert store.len() == 0 and len(store) == 0
    assert store.is_empty() is True
    assert repr(store) == "Tarnwell(vectors=0)"
    assert not store


def test_open_failure_has_its_prefix(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match="^Failed to open store: Failed to create directory: "):
        tarnwell.Tarnwell(str(tmp_path / "file" / "sub"))


def test_upsert_replace_query_remove(store):
    store.upsert("a", [1.0, 0.0], {})
    store.upsert("a", [0.0, 1.0], {})
    assert store.len() == 1 and repr(store) == "Tarnwell(vectors=1)" and store
    assert store.optimize() == 1
    store.upsert("b", [1.0, 0.1], {"category": "tech"})
    results = store.query([0.0, 1.0], 5)
    assert [r.id for r in results] == ["a", "b"]
    assert results[0].score == 0.0  # cosine distance: smaller is closer
    assert results[0].score < results[1].score
    assert store.query([1.0, 0.0], 0) == []
    assert [r.id for r in store.query([0.0, 1.0], 5, "category = 'tech'")] == ["b"]
    store.remove("a")
    # The removed record's point is a ghost until optimize rebuilds the graph:
    # it never shows, but it may take the place of a candidate.
    assert "a" not in [r.id for r in store.query([0.0, 1.0], 5)]
    assert store.optimize() == 1
    assert [r.id for r in store.query([0.0, 1.0], 5)] == ["b"]
    with pytest.raises(ValueError, match="^Remove failed: ID not found: a$"):
        store.remove("a")


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda s: s.query([1.0], 5), r"^Query failed: Query dimension mismatch: expected 2, got 1$"),
        (lambda s: s.upsert("x", [1.0, 2.0, 3.0], {}),
         r"^Upsert failed: Vector dimension mismatch: expected 2, got 3$"),
        (lambda s: s.upsert("x", [], {}), r"^Upsert failed: Cannot insert zero-dimension vector\."),
        (lambda s: s.upsert("x", [float("nan"), 1.0], {}), r"^Upsert failed: Vector component 0 is nan"),
        (lambda s: s.upsert("x", [1.0, 1e39], {}), r"^Upsert failed: Vector component 1 is inf"),
        (lambda s: s.query([1.0, 0.0], 5, "category = "), r"^Filter parse error: "),
    ],
)
def test_operation_errors(store, call, pattern):
    store.upsert("a", [1.0, 0.0], {})
    with pytest.raises(ValueError, match=pattern):
        call(store)
    assert store.len() == 1


def test_store_without_vectors(store):
    assert store.query([1.0, 2.0, 3.0], 10) == []
    with pytest.raises(ValueError, match="^Filter parse error: "):
        store.query([1.0], 5, filter="category = ")


def test_search_result_view(store):
    store.upsert("doc1", [1.0, 0.0], {"title": "Doc"})
    (result,) = store.query([1.0, 0.0], 1)
    assert result.id == "doc1" and result.score == 0.0
    assert result.metadata is result.metadata
    result.metadata["title"] = "changed"
    assert result.metadata["title"] == "changed"
    assert store.query([1.0, 0.0], 1)[0].metadata == {"title": "Doc"}
    for attr in ("id", "score", "metadata"):
        with pytest.raises(AttributeError):
            setattr(result, attr, 1)
    with pytest.raises(TypeError, match="^No constructor defined for SearchResult$"):
        tarnwell.SearchResult()
    assert repr(result) == "SearchResult(id='doc1', score=0.000)"


def test_search_result_repr_rounds_to_three_decimals(tmp_path):
    store = tarnwell.Tarnwell(str(tmp_path / "s"))
    store.upsert("it's", [1.0, 0.0], {})
    store.upsert("b", [0.6, 0.8], {})  # cosine distance 0.4 from [1, 0]
    results = store.query([1.0, 0.0], 2)
    assert repr(results[0]) == "SearchResult(id='it's', score=0.000)"
    assert repr(results[1]) == "SearchResult(id='b', score=0.400)"


class Boom:
    def __str__(self):
        raise ZeroDivisionError("no str")


class FloatLike:
    def __float__(self):
        return 2.5


def test_metadata_conversions_round_trip(store):
    metadata = {
        "s": "text", "t": True, "f": False, "one": 1, "minus": -1, "zero": 0,
        "pi": 3.5, "nan": float("nan"), "inf": float("-inf"), "none": None,
        "big": 10**30, "huge": 10**400, "list": ["a", "b"], "nested": {"k": 1},
        "u64": 2**64 - 1, "i64min": -(2**63), "floaty": FloatLike(), "unicode": "é日本",
    }
    store.upsert("r", [1.0], metadata)
    got = store.query([1.0], 1)[0].metadata
    assert got == {
        "s": "text", "t": True, "f": False, "one": 1, "minus": -1, "zero": 0,
        "pi": 3.5, "nan": None, "inf": None, "none": None,
        "big": 1e30, "huge": str(10**400), "list": "['a', 'b']", "nested": "{'k': 1}",
        "u64": float(2**64 - 1), "i64min": -(2**63), "floaty": 2.5, "unicode": "é日本",
    }
    assert type(got["t"]) is bool and type(got["one"]) is int and type(got["big"]) is float
    assert type(got["u64"]) is float and type(got["i64min"]) is int


@pytest.mark.parametrize(
    "filter_text, expected",
    [("n = true", ["r"]), ("n = false", []), ("one = 1", ["r"]), ("minus = -1", ["r"]),
     ("nan = null", ["r"]), ("list = \"['a', 'b']\"", ["r"])],
)
def test_converted_metadata_is_what_filters_see(store, filter_text, expected):
    store.upsert("r", [1.0], {"n": True, "one": 1, "minus": -1, "nan": float("nan"),
                              "list": ["a", "b"]})
    assert [r.id for r in store.query([1.0], 5, filter_text)] == expected


def test_bad_metadata_stores_nothing(store):
    with pytest.raises(TypeError):
        store.upsert("r", [1.0], {1: "x"})
    with pytest.raises(ZeroDivisionError, match="no str"):
        store.upsert("r", [1.0], {"k": Boom()})
    with pytest.raises(TypeError, match="^argument 'metadata': "):
        store.upsert("r", [1.0], [("k", 1)])
    with pytest.raises(UnicodeEncodeError):
        store.upsert("r", [1.0], {"k": "\udc80"})
    assert store.len() == 0


def test_reentrant_call_during_upsert_is_refused(store):
    class CallsBack:
        def __str__(self):
            store.len()
            return "never"

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        store.upsert("r", [1.0], {"k": CallsBack()})
    assert store.len() == 0

    class WritesBack:
        def __float__(self):
            store.upsert("other", [1.0], {})
            return 1.0

    store.upsert("a", [1.0], {})
    with pytest.raises(RuntimeError, match="Already borrowed"):
        store.query([WritesBack()], 1)


def test_numpy_and_array_vectors(store):
    np = pytest.importorskip("numpy")
    import array

    store.upsert("f32", np.array([0.1, 0.2], dtype=np.float32), {})
    store.upsert("f64", np.array([0.3, 0.1], dtype=np.float64), {})
    store.upsert("arr", array.array("d", [0.5, 0.5]), {})
    assert store.len() == 3
    top = store.query(np.array([0.1, 0.2]), 1)[0]
    assert top.id == "f32" and top.score == 0.0
    with pytest.raises(ValueError, match="^Upsert failed: Vector component 0 is nan"):
        store.upsert("bad", np.array([np.nan, 1.0]), {})


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda s: s.query([1.0]), r"Tarnwell\.query\(\) missing required argument 'k'"),
        (lambda s: s.upsert("a", [1.0], {}, 1), r"Tarnwell\.upsert\(\) takes at most 3 arguments"),
        (lambda s: s.remove(id="a", other=1), r"Tarnwell\.remove\(\) takes at most 1 keyword argument"),
        (lambda s: s.query("abc", 1), r"^argument 'vector': Can't extract `str` to `Vec`$"),
        (lambda s: s.query([1.0], -1), r"^argument 'k': "),
        (lambda s: s.query([1.0], 2.0), r"^argument 'k': "),
        (lambda s: s.upsert(1, [1.0], {}), r"^argument 'id': "),
        (lambda s: s.query([1.0], 1, filter=3), r"^argument 'filter': "),
        (lambda s: s.len(1), r"takes no arguments"),
    ],
)
def test_argument_errors(store, call, pattern):
    with pytest.raises((TypeError, OverflowError), match=pattern):
        call(store)


def test_constructor_arguments(tmp_path):
    with pytest.raises(TypeError, match=r"Tarnwell\.__new__\(\) missing required argument 'path'"):
        tarnwell.Tarnwell()
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        tarnwell.Tarnwell(tmp_path)
    assert tarnwell.Tarnwell(path=str(tmp_path / "kw")).len() == 0


def test_docstrings_and_signatures(tmp_path):
    cls = tarnwell.Tarnwell
    assert cls.__doc__ == "Python wrapper for Tarnwell"
    assert str(inspect.signature(cls)) == "(path)"
    bound = cls(str(tmp_path))
    assert str(inspect.signature(bound.upsert)) == "(id, vector, metadata)"
    assert str(inspect.signature(bound.query)) == "(vector, k, filter=None)"
    assert str(inspect.signature(bound.remove)) == "(id)"
    assert cls.remove.__doc__ == "Remove a vector by ID"
    assert cls.len.__doc__ == "Get the number of vectors in the store"
    assert cls.is_empty.__doc__ == "Check if the store is empty"
    assert cls.optimize.__doc__ == "Optimize the index by removing ghost entries from deletions"
    assert cls.upsert.__doc__.splitlines()[0] == "Insert or update a vector with metadata"
    assert "    >>> store.upsert(\"doc1\", [0.1, 0.2, 0.3], {\"title\": \"Document 1\"})" in cls.upsert.__doc__
    assert "\nReturns:\n    List of SearchResult objects\n" in cls.query.__doc__
    assert tarnwell.SearchResult.__doc__ == "Python wrapper for search results"


def test_dot_product_cannot_be_chosen_but_cosine_handles_zero_vectors(store):
    store.upsert("zero", [0.0, 0.0], {})
    store.upsert("x", [1.0, 1.0], {})
    assert store.query([-1.0, 0.5], 1)[0].id == "zero"


def test_many_records_recall(store):
    import random

    rng = random.Random(3)
    vectors = {f"id{i}": [rng.gauss(0, 1) for _ in range(16)] for i in range(500)}
    for key, v in vectors.items():
        store.upsert(key, v, {"i": int(key[2:])})
    hits = sum(store.query(v, 1)[0].id == key for key, v in vectors.items())
    assert hits >= 495
    assert math.isfinite(store.query(vectors["id0"], 3)[2].score)
