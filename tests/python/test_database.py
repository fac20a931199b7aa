import gc
import inspect
import os

import pytest

import tarnwell


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "db"


@pytest.fixture
def db(db_path):
    return tarnwell.VecDatabase(str(db_path))


@pytest.fixture
def docs(db):
    c = db.create_collection("docs")
    c.upsert("a", [1.0, 0.0], {"category": "tech", "n": 1})
    c.upsert("b", [0.0, 1.0], {"category": "food", "n": 2})
    c.upsert("c", [1.0, 0.2], {"category": "tech", "n": 3})
    return c


def test_fresh_database(tmp_path):
    path = tmp_path / "a" / "b"
    db = tarnwell.VecDatabase(str(path))
    assert path.is_dir()
    assert db.list_collections() == []
    assert repr(db) == "VecDatabase(collections=0)"
    assert db.get_collection("docs") is None


def test_open_failure(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match=r"^Failed to open database: Error: Not a directory$"):
        tarnwell.VecDatabase(str(tmp_path / "file" / "db"))


def test_create_get_list(db, db_path):
    c = db.create_collection("docs")
    assert type(c) is tarnwell.Collection
    assert c.name() == "docs"
    assert (db_path / "docs" / "namespace.json").is_file()
    with pytest.raises(ValueError, match=r"^Failed to create collection: Error: Namespace already exists: docs$"):
        db.create_collection("docs")
    db.create_collection("other")
    assert sorted(db.list_collections()) == ["docs", "other"]
    assert repr(db) == "VecDatabase(collections=2)"
    # A second handle acts on the same namespace.
    again = db.get_collection("docs")
    again.upsert("x", [1.0, 2.0], {})
    assert c.count() == 1 and repr(c) == "Collection(name='docs', vectors=1)"


def test_collection_has_no_constructor():
    with pytest.raises(TypeError, match=r"^No constructor defined for Collection$"):
        tarnwell.Collection()


def test_query_count_stats(docs):
    assert repr(docs) == "Collection(name='docs', vectors=3)"
    assert docs.count() == 3
    stats = docs.stats()
    assert list(stats) == ["vector_count", "active_count", "deleted_count", "dimension", "quota_utilization"]
    assert stats == {"vector_count": 3, "active_count": 3, "deleted_count": 0, "dimension": 2,
                     "quota_utilization": 3e-06}
    assert type(stats["quota_utilization"]) is float
    results = docs.query([1.0, 0.0], 2)
    assert [r.id for r in results] == ["a", "c"]
    assert results[0].metadata == {"category": "tech", "n": 1}
    assert [r.id for r in docs.query(vector=[0.0, 1.0], k=5, filter="category = 'tech'")] == ["c", "a"]
    assert docs.query([1.0, 0.0], 0) == []
    docs.delete("a")
    assert docs.count() == 2
    assert docs.stats()["vector_count"] == docs.stats()["active_count"] == 2
    # The removed record's graph point may take a candidate's place, but it
    # never shows.
    assert "a" not in [r.id for r in docs.query([1.0, 0.0], 5)]


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda c: c.upsert("x", [1.0, 2.0, 3.0], {}),
         r"^Upsert failed: Error: Vector dimension mismatch: expected 2, got 3$"),
        (lambda c: c.query([1.0], 1), r"^Query failed: Error: Query dimension mismatch: expected 2, got 1$"),
        (lambda c: c.query([1.0, 0.0], 1001), r"^Query failed: Error: Query limit exceeds maximum: 1001 > 1000$"),
        (lambda c: c.query([1.0, 0.0], 1, "category = "), r"^Filter parse error: "),
        (lambda c: c.delete("nope"), r"^Delete failed: Error: ID not found: nope$"),
    ],
)
def test_operation_errors(docs, call, pattern):
    with pytest.raises(ValueError, match=pattern):
        call(docs)


@pytest.mark.parametrize(
    "call, exc, pattern",
    [
        (lambda db, c: db.create_collection(1), TypeError, r"^argument 'name': "),
        (lambda db, c: db.get_collection(None), TypeError, r"^argument 'name': "),
        (lambda db, c: c.upsert(1, [1.0], {}), TypeError, r"^argument 'id': "),
        (lambda db, c: c.upsert("a", "abc", {}), TypeError, r"Can't extract `str` to `Vec`"),
        (lambda db, c: c.upsert("a", [1.0], []), TypeError, r"^argument 'metadata': "),
        (lambda db, c: c.query([1.0], -1), OverflowError, r"^argument 'k': "),
        (lambda db, c: c.query([1.0], 2.0), TypeError, r"^argument 'k': "),
        (lambda db, c: c.delete(id=3), TypeError, r"^argument 'id': "),
        (lambda db, c: c.query([1.0]), TypeError, r"Collection\.query\(\)"),
        (lambda db, c: db.list_collections(1), TypeError, r"takes no arguments"),
        (lambda db, c: tarnwell.VecDatabase(), TypeError, r"VecDatabase\.__new__\(\)"),
    ],
)
def test_argument_errors(db, call, exc, pattern):
    c = db.create_collection("docs")
    with pytest.raises(exc, match=pattern):
        call(db, c)
    assert c.count() == 0


def test_handle_outlives_database(db_path):
    db = tarnwell.VecDatabase(str(db_path))
    c = db.create_collection("docs")
    del db
    gc.collect()
    c.upsert("a", [1.0], {})
    assert c.count() == 1


def test_delete_collection(db, db_path, docs):
    other = db.create_collection("other")
    db.delete_collection("docs")
    assert not (db_path / "docs").exists()
    assert os.listdir(db_path) == ["other"]
    assert db.list_collections() == ["other"]
    assert db.get_collection("docs") is None
    gone = "Error: Namespace not found: docs$"
    for call, prefix in [
        (lambda: docs.upsert("z", [1.0, 0.0], {}), "Upsert failed: "),
        (lambda: docs.query([1.0, 0.0], 1), "Query failed: "),
        (lambda: docs.delete("a"), "Delete failed: "),
        (lambda: docs.count(), "Count failed: "),
        (lambda: docs.stats(), "Stats failed: "),
        (lambda: repr(docs), "Count failed: "),
    ]:
        with pytest.raises(ValueError, match="^" + prefix + gone):
            call()
    assert docs.name() == "docs"
    with pytest.raises(ValueError, match=r"^Failed to delete collection: Error: Namespace not found: docs$"):
        db.delete_collection("docs")
    # The name is free again, with no records.
    assert db.create_collection("docs").count() == 0
    assert other.count() == 0


def test_reopened_database_lists_nothing_until_recreated(db_path, docs):
    docs.delete("b")
    db = tarnwell.VecDatabase(str(db_path))
    assert db.list_collections() == []
    assert db.get_collection("docs") is None
    again = db.create_collection("docs")
    assert again.count() == 2
    assert [r.id for r in again.query([1.0, 0.0], 5)] == ["a", "c"]


def test_every_change_survives_a_reopen(db_path, docs):
    # Each change is saved at once; upserts after a save only extend the
    # files, deletes rewrite them, replacements keep the last version.
    expected = {"c": {"category": "tech", "n": 3}}
    docs.upsert("a", [0.5, 0.5], {"category": "tech", "n": 10})
    expected["a"] = {"category": "tech", "n": 10}
    docs.delete("b")
    for i in range(20):
        docs.upsert(f"d{i}", [float(i), 1.0], {"category": "new", "n": i})
        expected[f"d{i}"] = {"category": "new", "n": i}
    docs.upsert("d3", [3.0, 2.0], {"category": "changed", "n": 33})
    expected["d3"] = {"category": "changed", "n": 33}
    docs.delete("d7")
    del expected["d7"]
    again = tarnwell.VecDatabase(str(db_path)).create_collection("docs")
    assert again.count() == docs.count() == len(expected)
    assert {r.id: r.metadata for r in again.query([1.0, 1.0], 50)} == expected
    assert [r.id for r in again.query([3.0, 2.0], 1, "category = 'changed'")] == ["d3"]


def test_rate_limit_is_per_collection(db):
    busy = db.create_collection("busy")
    quiet = db.create_collection("quiet")
    limited = r"Error: Rate limit exceeded: 100 requests/second$"
    # Queries are cheap (upserts wait for a durable save), so a burst of them
    # reaches the limit of 100 per second; what follows in the same window is
    # refused whatever the operation.
    with pytest.raises(ValueError, match=r"^Query failed: " + limited):
        for _ in range(100000):
            busy.query([1.0], 1)
    with pytest.raises(ValueError, match=r"^Upsert failed: " + limited):
        busy.upsert("a", [1.0], {})
    with pytest.raises(ValueError, match=r"^Delete failed: " + limited):
        busy.delete("a")
    assert busy.count() == 0
    quiet.upsert("a", [1.0], {})
    assert quiet.count() == 1


BAD_NAMES = ["", ".", "..", "../x", "../../escape", "/", "/abs", "a/b", "..\\x", "a\\b", "a\0b"]


@pytest.mark.parametrize("name", BAD_NAMES)
def test_names_must_be_one_directory_name(tmp_path, db_path, db, name):
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "keep").write_text("keep")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match=r"^Failed to create collection: Error: Invalid namespace id "):
        db.create_collection(name)
    with pytest.raises(ValueError, match=r"^Failed to delete collection: Error: Namespace not found: "):
        db.delete_collection(name)
    assert db.get_collection(name) is None
    assert sorted(os.listdir(tmp_path)) == before
    assert os.listdir(db_path) == []
    assert (tmp_path / "x" / "keep").read_text() == "keep"


def test_symlink_in_database_is_not_followed(tmp_path, db_path, db):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, db_path / "link")
    with pytest.raises(ValueError, match=r"^Failed to create collection: Error: Cannot create namespace link: "):
        db.create_collection("link")
    assert os.listdir(outside) == []


def test_odd_but_plain_names_are_directories(db, db_path):
    for name in ["...", ".hidden", "with space", "caf\u00e9"]:
        c = db.create_collection(name)
        c.upsert("a", [1.0], {})
        assert (db_path / name / "namespace.json").is_file()
        assert repr(c) == f"Collection(name='{name}', vectors=1)"
        db.delete_collection(name)
    assert os.listdir(db_path) == []


def test_reentrant_use_during_upsert_conflicts(docs):
    class Sneaky:
        def __str__(self):
            docs.count()
            return "sneaky"

    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        docs.upsert("s", [1.0, 0.0], {"v": Sneaky()})
    assert docs.count() == 3


SIGNATURES = [
    (tarnwell.VecDatabase, "(path)", None),
    (tarnwell.VecDatabase.create_collection, "(self, /, name)", "Create a new collection"),
    (tarnwell.VecDatabase.get_collection, "(self, /, name)", "Get an existing collection"),
    (tarnwell.VecDatabase.list_collections, "(self, /)", "List all collections in the database"),
    (tarnwell.VecDatabase.delete_collection, "(self, /, name)", "Delete a collection and all its data"),
    (tarnwell.Collection.name, "(self, /)", "Get the collection name"),
    (tarnwell.Collection.upsert, "(self, /, id, vector, metadata)", "Insert or update a vector with metadata"),
    (tarnwell.Collection.query, "(self, /, vector, k, filter=None)", "Search for similar vectors"),
    (tarnwell.Collection.delete, "(self, /, id)", "Delete a vector by ID"),
    (tarnwell.Collection.count, "(self, /)", "Get the number of vectors in the collection"),
    (tarnwell.Collection.stats, "(self, /)", "Get collection statistics"),
]


@pytest.mark.parametrize("obj, signature, summary", SIGNATURES)
def test_signatures_and_docstrings(obj, signature, summary):
    assert str(inspect.signature(obj)) == signature
    if summary is not None:
        assert obj.__doc__.splitlines()[0] == summary


def test_docstring_sections():
    assert tarnwell.VecDatabase.create_collection.__doc__ == (
        "Create a new collection\n\nArgs:\n    name: Collection name (must be unique)\n\n"
        "Returns:\n    Collection object\n\nExample:\n    >>> db = VecDatabase(\"./my_db\")\n"
        "    >>> collection = db.create_collection(\"documents\")")
    assert tarnwell.Collection.stats.__doc__ == (
        "Get collection statistics\n\nReturns:\n"
        "    Dictionary with statistics (vector_count, active_count, deleted_count, etc.)")
    assert "old_documents" in tarnwell.VecDatabase.delete_collection.__doc__
    assert tarnwell.Collection.count.__doc__ == "Get the number of vectors in the collection"
