"""Failing calls must not leak references: repeating them leaves the number of
allocated interpreter blocks flat."""

import gc
import sys

import pytest

import tarnwell


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("x")


class RaisingStr:
    def __str__(self):
        raise ZeroDivisionError("x")


def bad_calls(store, splitter):
    return [
        lambda: tarnwell.Query("abc", 1),
        lambda: tarnwell.Query([1.0, "a"], 1),
        lambda: tarnwell.Query([RaisingFloat()], 1),
        lambda: tarnwell.Query([1.0], -1),
        lambda: tarnwell.Query([1.0], 1, bogus=2),
        lambda: tarnwell.HybridQuery([1.0], "k", 1, "nope"),
        lambda: store.upsert("a", [1.0, 2.0, 3.0], {"k": 1}),
        lambda: store.upsert("a", [1.0, 2.0], {1: "x"}),
        lambda: store.upsert("a", [1.0, 2.0], {"k": RaisingStr()}),
        lambda: store.upsert("a", [float("nan"), 1.0], {"k": "v"}),
        lambda: store.query([1.0, 2.0], 3, "category = "),
        lambda: store.query([1.0], 3),
        lambda: store.remove("missing"),
        lambda: store.create_snapshot("../x"),
        lambda: store.hybrid_query([1.0, 2.0], "\udc80", 1, 0.5),
        lambda: splitter.split_text("\ud800 text"),
        lambda: tarnwell.SearchResult(),
    ]


@pytest.mark.parametrize("index", range(17))
def test_failing_call_does_not_leak(tmp_path, index):
    store = tarnwell.Tarnwell(str(tmp_path / "s"))
    store.upsert("seed", [1.0, 0.0], {"category": "tech"})
    splitter = tarnwell.RecursiveCharacterTextSplitter(10, 2)
    call = bad_calls(store, splitter)[index]

    def run(times):
        for _ in range(times):
            try:
                call()
            except Exception:
                pass

    run(200)  # warm caches (interned strings, type caches, ...)
    gc.collect()
    before = sys.getallocatedblocks()
    run(2000)
    gc.collect()
    growth = sys.getallocatedblocks() - before
    assert growth < 100, f"{growth} blocks left behind by 2000 failing calls"


def test_successful_calls_do_not_leak(tmp_path):
    store = tarnwell.Tarnwell(str(tmp_path / "s"))
    for i in range(50):
        store.upsert(f"r{i}", [float(i), 1.0], {"i": i, "s": "x", "f": 0.5, "n": None})

    def run(times):
        for _ in range(times):
            results = store.query([3.0, 1.0], 5, "i >= 2")
            for r in results:
                r.metadata
                repr(r)
            tarnwell.Query([1.0, 2.0], 3, "x = 1").vector

    run(100)
    gc.collect()
    before = sys.getallocatedblocks()
    run(1000)
    gc.collect()
    assert sys.getallocatedblocks() - before < 100
