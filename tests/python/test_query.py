import inspect
import math

import pytest

import tarnwell

MODULE_DOC = (
    "tarnwell - Lightweight vector database for RAG applications\n\n"
    "This module provides Python bindings for the tarnwell library,\n"
    "offering fast vector similarity search with HNSW indexing,\n"
    "hybrid search (vector + keyword), and metadata filtering."
)


def test_module_docstring_and_contents():
    assert tarnwell.__doc__ == MODULE_DOC
    public = [n for n in vars(tarnwell) if not n.startswith("__")]
    # Classes appear in the module's order; later ones arrive as they are built.
    order = ["Tarnwell", "Query", "HybridQuery", "SearchResult", "VecDatabase",
             "Collection", "RecursiveCharacterTextSplitter"]
    assert public == [n for n in order if n in public]
    for name in public:
        cls = getattr(tarnwell, name)
        assert isinstance(cls, type) and cls.__bases__ == (object,)
        assert cls.__name__ == name


def test_signatures_and_docs():
    assert str(inspect.signature(tarnwell.Query)) == "(vector, k, filter=None)"
    assert tarnwell.Query.__doc__ == "Python wrapper for Query"
    assert str(inspect.signature(tarnwell.HybridQuery)) == (
        "(vector, keywords, k, alpha, filter=None)")
    assert tarnwell.HybridQuery.__doc__ == "Python wrapper for HybridQuery"


def test_query_holds_converted_values():
    q = tarnwell.Query([1, 2], 3)
    assert q.vector == [1.0, 2.0] and q.k == 3 and q.filter is None
    # The filter is kept unparsed, even when it would not parse.
    q = tarnwell.Query(vector=(0.1,), k=0, filter="category = ")
    assert q.filter == "category = "
    assert q.vector == [0.10000000149011612]
    assert q.vector is not q.vector  # a new list on every read


def test_query_attributes_write_and_delete():
    q = tarnwell.Query([1.0], 1)
    q.vector = (3, 4.5)
    q.k = 7
    q.filter = "x = 1"
    assert (q.vector, q.k, q.filter) == ([3.0, 4.5], 7, "x = 1")
    q.filter = None
    assert q.filter is None
    for attr in ("vector", "k", "filter"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(q, attr)
    with pytest.raises(OverflowError, match="^argument 'k': "):
        q.k = -1
    with pytest.raises(TypeError, match="^argument 'vector': "):
        q.vector = "abc"
    assert q.k == 7  # unchanged by the failed writes


@pytest.mark.parametrize(
    "args, kwargs, exc, pattern",
    [
        (("abc", 1), {}, TypeError, r"^argument 'vector': Can't extract `str` to `Vec`$"),
        (([1, "a"], 1), {}, TypeError, r"^argument 'vector': "),
        ((5, 1), {}, TypeError, r"^argument 'vector': "),
        (({1: 2}, 1), {}, TypeError, r"^argument 'vector': "),
        (([1.0], -1), {}, OverflowError, r"^argument 'k': "),
        (([1.0], 2**64), {}, OverflowError, r"^argument 'k': "),
        (([1.0], 2.0), {}, TypeError, r"^argument 'k': "),
        (([1.0], 1, 5), {}, TypeError, r"^argument 'filter': "),
        (([1.0],), {}, TypeError, r"Query\.__new__\(\) missing required argument 'k'"),
        (([1.0], 1, None, 4), {}, TypeError, r"Query\.__new__\(\) takes at most 3 arguments"),
        (([1.0], 1), {"k": 2}, TypeError, r"Query\.__new__\(\).*'k'"),
        (([1.0], 1), {"bogus": 2}, TypeError, r"Query\.__new__\(\) got an unexpected keyword argument 'bogus'"),
    ],
)
def test_query_argument_errors(args, kwargs, exc, pattern):
    with pytest.raises(exc, match=pattern):
        tarnwell.Query(*args, **kwargs)


class Raising:
    def __float__(self):
        raise ZeroDivisionError("float boom")

    def __index__(self):
        raise ZeroDivisionError("index boom")


class Indexable:
    def __index__(self):
        return 4


def test_conversions_of_objects_with_hooks():
    assert tarnwell.Query([Indexable()], Indexable()).k == 4
    assert tarnwell.Query([Indexable()], 1).vector == [4.0]
    with pytest.raises(ZeroDivisionError, match="^argument 'vector': float boom$"):
        tarnwell.Query([Raising()], 1)
    with pytest.raises(ZeroDivisionError, match="^argument 'k': index boom$"):
        tarnwell.Query([1.0], Raising())
    with pytest.raises(UnicodeEncodeError):
        tarnwell.Query([1.0], 1, "\ud800")


def test_vector_rounding_and_buffers():
    big = tarnwell.Query([1e39, -1e39, float("nan"), 3.40282356e38], 1).vector
    assert big[0] == math.inf and big[1] == -math.inf and math.isnan(big[2])
    assert big[3] == 3.4028234663852886e38  # rounds down to the largest float
    array = pytest.importorskip("array")
    assert tarnwell.Query(array.array("d", [0.1, 2.0]), 1).vector == [0.10000000149011612, 2.0]
    assert tarnwell.Query(array.array("f", [0.5]), 1).vector == [0.5]
    assert tarnwell.Query(array.array("i", [1, 2]), 1).vector == [1.0, 2.0]


def test_vector_numpy_matches_item_by_item():
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(7)
    for dtype in (np.float32, np.float64):
        a = rng.standard_normal(33).astype(dtype)
        assert tarnwell.Query(a, 1).vector == tarnwell.Query(a.tolist(), 1).vector
    strided = rng.standard_normal(20)[::2]
    assert tarnwell.Query(strided, 1).vector == tarnwell.Query(strided.tolist(), 1).vector
    with pytest.raises(TypeError):
        tarnwell.Query(np.zeros((2, 2)), 1)


def test_hybrid_query_alpha_is_32_bit():
    h = tarnwell.HybridQuery([1.0], "machine learning", 5, 0.1)
    assert h.alpha == 0.10000000149011612
    assert (h.keywords, h.k, h.filter) == ("machine learning", 5, None)
    h.alpha = 2  # no range check
    assert h.alpha == 2.0
    h.keywords = "other"
    assert h.keywords == "other"
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        tarnwell.HybridQuery([1.0], "x", 1, "abc")
    with pytest.raises(TypeError, match="^argument 'keywords': "):
        tarnwell.HybridQuery([1.0], None, 1, 0.5)
    for attr in ("vector", "keywords", "k", "alpha", "filter"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(h, attr)


def test_reentrant_write_during_conversion_is_refused():
    q = tarnwell.Query([1.0], 1)

    class Sneaky:
        def __float__(self):
            q.vector  # a read while the write holds the object
            return 1.0

    with pytest.raises(RuntimeError, match="^argument 'vector': Already mutably borrowed$"):
        q.vector = [Sneaky()]
    assert q.vector == [1.0]
