import inspect

import pytest

import tarnwell


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store")


def test_save_and_reopen(path):
    store = tarnwell.Tarnwell(path)
    store.upsert("a", [1.0, 0.0], {"k": 1})
    store.upsert("b", [0.0, 1.0], {"k": 2})
    store.index_text("a", "hello world")
    store.save()
    store.upsert("unsaved", [1.0, 1.0], {})
    again = tarnwell.Tarnwell(path)
    assert again.len() == 2
    assert again.query([1.0, 0.0], 1)[0].metadata == {"k": 1}
    assert [r.id for r in again.hybrid_query([0.0, 1.0], "hello", 2, 0.0)][0] == "a"


def test_index_text_and_hybrid_query(path):
    store = tarnwell.Tarnwell(path)
    with pytest.raises(ValueError, match="^Text indexing failed: Cannot index text for "
                                         "non-existent document: ghost$"):
        store.index_text("ghost", "text")
    store.upsert("near", [1.0, 0.0], {"category": "tech"})
    store.upsert("mid", [0.7, 0.7], {"category": "food"})
    store.upsert("far", [0.0, 1.0], {"category": "tech"})
    store.index_text("far", "machine learning")
    # Pure vector: nearest first, whatever the metric's score direction.
    assert [r.id for r in store.hybrid_query([1.0, 0.0], "", 3, 1.0)] == ["near", "mid", "far"]
    # Pure keyword: the keyword hit first.
    results = store.hybrid_query([1.0, 0.0], "machine learning", 3, 0.0)
    assert results[0].id == "far" and results[0].score == 1.0
    assert [r.id for r in store.hybrid_query([1.0, 0.0], "", 3, 1.0, "category = 'tech'")] == [
        "near", "far"]
    assert store.hybrid_query([1.0, 0.0], "x", 0, 0.5) == []
    with pytest.raises(ValueError, match="^Filter parse error: "):
        store.hybrid_query([1.0, 0.0], "", 3, 1.0, "category =")
    with pytest.raises(ValueError, match="^Hybrid query failed: Query dimension mismatch"):
        store.hybrid_query([1.0], "", 3, 1.0)
    store.remove("far")
    assert "far" not in [r.id for r in store.hybrid_query([1.0, 0.0], "machine", 3, 0.0)]


def test_hybrid_query_on_a_store_without_texts(path):
    store = tarnwell.Tarnwell(path)
    assert store.hybrid_query([1.0], "anything", 5, 0.5) == []
    store.upsert("a", [1.0, 0.0], {})
    store.upsert("b", [0.0, 1.0], {})
    results = store.hybrid_query([1.0, 0.0], "", 5, 1.0)
    assert [(r.id, r.score) for r in results] == [("a", 1.0), ("b", 0.0)]


def test_snapshots(path):
    store = tarnwell.Tarnwell(path)
    assert store.list_snapshots() == []
    store.upsert("a", [1.0, 0.0], {})
    store.create_snapshot("first")
    store.upsert("b", [0.0, 1.0], {})
    store.create_snapshot("second")
    listed = store.list_snapshots()
    assert [(n, c) for n, _, c in listed] == [("second", 2), ("first", 1)]
    assert all(type(t) is tuple and isinstance(t[1], str) for t in listed)
    store.restore_snapshot("first")
    assert store.len() == 1
    with pytest.raises(ValueError, match="^Snapshot creation failed: Snapshot 'first' already exists"):
        store.create_snapshot("first")
    with pytest.raises(ValueError, match="^Snapshot restore failed: Snapshot 'x' not found"):
        store.restore_snapshot("x")


@pytest.mark.parametrize("name", ["", ".", "..", "../escape", "/tmp/abs", "a/b", "a\\b", "a\x00b"])
def test_snapshot_names_stay_inside_the_store(tmp_path, name):
    store = tarnwell.Tarnwell(str(tmp_path / "store"))
    store.upsert("a", [1.0], {})
    with pytest.raises(ValueError, match="^Snapshot creation failed: Invalid snapshot name"):
        store.create_snapshot(name)
    with pytest.raises(ValueError, match="^Snapshot restore failed: Invalid snapshot name"):
        store.restore_snapshot(name)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store"]


def test_save_of_a_store_emptied_by_removals(path):
    store = tarnwell.Tarnwell(path)
    store.upsert("a", [1.0, 0.0], {})
    store.save()
    store.remove("a")
    store.save()
    again = tarnwell.Tarnwell(path)
    again.save()  # the graph holds no point: nothing to dump, but the save succeeds
    assert tarnwell.Tarnwell(path).len() == 0


def test_access_modes_of_the_new_methods(path):
    store = tarnwell.Tarnwell(path)
    store.upsert("a", [1.0], {})

    class ReadsDuringIndexing:
        def __index__(self):
            store.list_snapshots()
            return 1

    # hybrid_query holds shared access: a read inside it is fine, a write is not.
    class WritesDuringQuery:
        def __float__(self):
            store.index_text("a", "x")
            return 1.0

    with pytest.raises(RuntimeError, match="Already borrowed"):
        store.hybrid_query([WritesDuringQuery()], "", 1, 1.0)
    assert len(store.hybrid_query([1.0], "", ReadsDuringIndexing(), 1.0)) == 1


def test_docstrings(path):
    cls = tarnwell.Tarnwell
    assert [m for m in vars(cls) if not m.startswith("_")] == [
        "upsert", "remove", "query", "hybrid_query", "index_text", "save", "len",
        "is_empty", "create_snapshot", "restore_snapshot", "list_snapshots", "optimize"]
    store = cls(path)
    assert str(inspect.signature(store.hybrid_query)) == "(vector, keywords, k, alpha, filter=None)"
    assert str(inspect.signature(store.index_text)) == "(id, text)"
    assert str(inspect.signature(store.create_snapshot)) == "(name)"
    assert cls.save.__doc__ == "Save the store to disk"
    assert cls.create_snapshot.__doc__ == "Create a named snapshot"
    assert cls.restore_snapshot.__doc__ == "Restore from a named snapshot"
    assert cls.list_snapshots.__doc__ == "List all available snapshots"
    assert cls.index_text.__doc__ == (
        "Index text for keyword search (required for hybrid search)\n\n"
        "Args:\n    id: Vector ID\n    text: Text content to index")
    doc = cls.hybrid_query.__doc__
    assert doc.startswith("Hybrid search combining vector similarity and keyword search\n\nArgs:\n")
    assert "    alpha: Weight for vector vs keyword (0.0 = pure keyword, 1.0 = pure vector)\n" in doc
    assert '    ...     keywords="machine learning",\n' in doc
