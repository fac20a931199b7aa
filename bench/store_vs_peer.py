#!/usr/bin/env python3
"""The store from Python against hnswlib's Python binding, one call at a time.

Generates (fixed seed) N random-direction unit vectors of dimension 384 and
held-out query vectors, then
  * upserts them into one tarnwell.Tarnwell store one call at a time, as
    Python lists, with metadata {"category": one of four values, "n": i};
  * adds them to an hnswlib index one call at a time (M = 16,
    ef_construction = 200, space "cosine", one thread);
  * times every query (k = 10) of both, without and with a filter
    (ours: "category = 'tech'"; hnswlib: its filter callback on the label),
    hnswlib at ef = 30, and checks recall against brute force;
and prints both and the ratios.

With --cpp-bench (the store_bench binary) it also measures what one upsert
costs in the Python layer beyond the graph insertion: see binding_cost().

usage: store_vs_peer.py [--n 100000] [--queries 1000] [--cpp-bench PATH]
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

# Idle BLAS threads spinning beside a one-call-at-a-time loop only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

DIM = 384
K = 10
CATEGORIES = ("tech", "science", "sports", "art")
FILTER = "category = 'tech'"
CHUNK = 10_000  # Python lists are made per chunk to keep memory modest


def unit_vectors(rng, n):
    x = rng.normal(0, 1, (n, DIM))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def exact_top(base, queries, allowed=None):
    """Indices of the K nearest base vectors (cosine) for each query."""
    sims = queries @ base.T
    if allowed is not None:
        sims[:, ~allowed] = -np.inf
    return np.argsort(-sims, axis=1)[:, :K]


def recall(found, truth):
    hits = sum(len(set(f) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / (len(truth) * K)


def latency_stats(ns):
    us = np.asarray(ns, dtype=np.float64) / 1e3
    return {"p50": float(np.percentile(us, 50)), "p99": float(np.percentile(us, 99)),
            "mean": float(us.mean())}


def run_ours(base, cats, queries, qlists):
    import tarnwell
    with tempfile.TemporaryDirectory(prefix="tw-store-bench-") as d:
        store = tarnwell.Tarnwell(d)
        elapsed = 0.0
        for s in range(0, len(base), CHUNK):
            vecs = base[s:s + CHUNK].tolist()
            ids = [f"doc{i}" for i in range(s, s + len(vecs))]
            metas = [{"category": CATEGORIES[cats[i]], "n": i} for i in range(s, s + len(vecs))]
            t0 = time.perf_counter()
            for i in range(len(vecs)):
                store.upsert(ids[i], vecs[i], metas[i])
            elapsed += time.perf_counter() - t0
        assert store.len() == len(base)
        out = {"build": len(base) / elapsed}
        for name, flt in (("plain", None), ("filtered", FILTER)):
            for q in qlists[:50]:  # warm-up
                store.query(q, K, flt)
            ns, found = [], []
            for q in qlists:
                t0 = time.perf_counter_ns()
                res = store.query(q, K, flt)
                ns.append(time.perf_counter_ns() - t0)
                found.append([int(r.id[3:]) for r in res])
            out[name] = latency_stats(ns)
            out[name + "_found"] = found
        return out


def run_peer(base, cats, queries):
    import hnswlib
    idx = hnswlib.Index(space="cosine", dim=DIM)
    idx.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=1234)
    idx.set_num_threads(1)
    t0 = time.perf_counter()
    for i in range(len(base)):
        idx.add_items(base[i], i)
    out = {"build": len(base) / (time.perf_counter() - t0)}
    idx.set_ef(30)
    is_tech = (cats == 0).tolist()
    tech = is_tech.__getitem__
    for name, flt in (("plain", None), ("filtered", tech)):
        for q in queries[:50]:
            idx.knn_query(q, k=K, filter=flt)
        ns, found = [], []
        for q in queries:
            t0 = time.perf_counter_ns()
            labels, _ = idx.knn_query(q, k=K, filter=flt)
            ns.append(time.perf_counter_ns() - t0)
            found.append(labels[0].tolist())
        out[name] = latency_stats(ns)
        out[name + "_found"] = found
    return out


def binding_cost(cpp_bench, rng):
    """Per-upsert cost of the Python layer beyond the graph insertion.

    The graph's work per insertion dwarfs the layers above it, and its level
    draws are random, so subtracting two timings of a large build cannot
    resolve a few microseconds. Instead one tiny build is timed many times
    over, each time into a fresh store that already holds one point (so that
    its index exists): a handful more 384-d points with the same metadata, so
    that the graph's share is a few distances. It is timed three ways, in CPU
    time, as 10 repetitions of many builds each:
      py    - Tarnwell.upsert from Python (lists and dicts made beforehand);
      store - Tarnwell::upsert from C++ (arguments made beforehand);
      graph - the graph's insert alone from C++ (store_bench).
    py - store is the binding (argument parsing, access state, conversion of
    id, vector and metadata, and the Python loop around the call); store -
    graph is the store's own book-keeping (checks, record, id maps); py -
    graph is the whole cost above the graph. Query(vector, 10) construction
    is timed as a cross-check of argument parsing plus vector conversion.
    """
    import timeit
    import tarnwell
    out = subprocess.run([cpp_bench, "--benchmark_filter=Small", "--benchmark_format=json",
                          "--benchmark_repetitions=10", "--benchmark_min_time=0.1"],
                         check=True, capture_output=True, text=True).stdout
    cpp, small_n = {}, None
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            cpp.setdefault(b["run_name"].split("/")[0], []).append(b["us_per_insert"])
            small_n = int(b["points"])
    vec_sets = [unit_vectors(rng, small_n + 1).tolist() for _ in range(4)]
    ids = [f"doc{i}" for i in range(small_n + 1)]
    metas = [{"category": CATEGORIES[i % 4], "n": i} for i in range(small_n + 1)]
    builds = 400
    py = []
    with tempfile.TemporaryDirectory(prefix="tw-store-bind-") as d:
        for _ in range(10):
            total = 0
            for r in range(builds):
                vecs = vec_sets[r % len(vec_sets)]
                store = tarnwell.Tarnwell(d)  # nothing is written: one directory serves all
                store.upsert(ids[0], vecs[0], metas[0])
                upsert = store.upsert
                t0 = time.thread_time_ns()
                for i in range(1, small_n + 1):
                    upsert(ids[i], vecs[i], metas[i])
                total += time.thread_time_ns() - t0
                del store
            py.append(total / (builds * small_n) / 1e3)
    v = vec_sets[0][0]
    query_us = min(timeit.repeat(lambda: tarnwell.Query(v, 10), number=20000, repeat=5,
                                 timer=time.thread_time)) / 20000 * 1e6
    rows = {"Python Tarnwell.upsert": py, "C++ Tarnwell::upsert": cpp["BM_StoreUpsertSmall"],
            "C++ HnswBackend::insert": cpp["BM_BackendInsertSmall"],
            "C++ graph insert alone": cpp["BM_GraphInsertSmall"]}
    stats = {k: (min(v), float(np.median(v))) for k, v in rows.items()}
    p, s, g = (stats[k] for k in ("Python Tarnwell.upsert", "C++ Tarnwell::upsert",
                                  "C++ graph insert alone"))
    stats["binding (py - store)"] = (p[0] - s[0], p[1] - s[1])
    stats["store book-keeping (store - graph)"] = (s[0] - g[0], s[1] - g[1])
    stats["above the graph (py - graph)"] = (p[0] - g[0], p[1] - g[1])
    print(f"\n== Python-layer cost of one upsert ({small_n} points of {DIM}-d into a fresh store "
          "holding one; CPU time per upsert over 10 repetitions)")
    print(f"{'':40s}{'min':>8s}{'median':>8s}")
    for label, (lo, med) in stats.items():
        print(f"{label:40s}{lo:8.2f}{med:8.2f} us")
    print(f"{'cross-check: Query(384-float list, 10)':40s}{query_us:8.2f} us")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000, help="number of vectors")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--cpp-bench", help="store_bench binary, for the binding-cost section")
    ap.add_argument("--binding-only", action="store_true")
    args = ap.parse_args()
    rng = np.random.default_rng(20240612)
    if not args.binding_only:
        base = unit_vectors(rng, args.n)
        cats = rng.integers(0, len(CATEGORIES), args.n)
        queries = unit_vectors(rng, args.queries)
        qlists = queries.tolist()
        truth = {"plain": exact_top(base, queries), "filtered": exact_top(base, queries, cats == 0)}
        ours = run_ours(base, cats, queries, qlists)
        peer = run_peer(base, cats, queries)
        print(f"== {args.n} x {DIM} unit vectors, one call at a time, {args.queries} queries, k={K}")
        print(f"{'':28s}{'tarnwell':>12s}{'hnswlib':>12s}{'ratio':>8s}")
        o, p = ours["build"], peer["build"]
        print(f"{'upserts/s':28s}{o:12.0f}{p:12.0f}{o / p:8.2f}")
        for name, label in (("plain", "query"), ("filtered", "query filtered")):
            for stat in ("p50", "p99", "mean"):
                o, p = ours[name][stat], peer[name][stat]
                print(f"{label + ' ' + stat + ' (us)':28s}{o:12.1f}{p:12.1f}{o / p:8.2f}")
            ro, rp = recall(ours[name + "_found"], truth[name]), recall(peer[name + "_found"], truth[name])
            print(f"{label + ' recall@10':28s}{ro:12.4f}{rp:12.4f}")
        print("(ratio = tarnwell / hnswlib; hnswlib at ef=30, filtered through its label callback; "
              f"ours filters {FILTER!r} over 10*k candidates)")
    if args.cpp_bench:
        binding_cost(args.cpp_bench, rng)


if __name__ == "__main__":
    main()
