"""Bulk loading through a collection: every upsert saves the whole store.

Upserts N records of dimension D into one collection and reports
  - the upsert rate over the time spent inside the calls (the rate limiter's
    refusals, and the waits for the next one-second window, are left out),
  - the wall-clock rate with the default limit of 100 requests per second,
  - the time of one upsert (dominated by its save) near the end of the load,
  - the time of one save of a store of N records, measured on a Tarnwell
    store with the same records (when the module has Tarnwell.save).

Peer, if installed: hnswlib with the same save-after-every-insert pattern
(add_items + save_index per record).

Usage: python bench/collection_bench.py [--n 2000] [--dim 384] [--dir PATH]
"""

import argparse
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import tarnwell


def load_collection(root, vectors):
    db = tarnwell.VecDatabase(str(root / "db"))
    col = db.create_collection("bench")
    inside = 0.0
    durations = []
    refusals = 0
    start = time.perf_counter()
    for i, v in enumerate(vectors):
        row = v.tolist()
        meta = {"n": i, "category": "even" if i % 2 == 0 else "odd"}
        while True:
            t0 = time.perf_counter()
            try:
                col.upsert(f"doc{i}", row, meta)
            except ValueError as e:
                if "Rate limit exceeded" not in str(e):
                    raise
                refusals += 1
                # Wait for the next one-second window.
                time.sleep(max(0.0, 1.0 - (time.time() % 1.0)) + 0.001)
                continue
            dt = time.perf_counter() - t0
            inside += dt
            durations.append(dt)
            break
    wall = time.perf_counter() - start
    assert col.count() == len(vectors)
    return inside, wall, durations, refusals


def save_time(root, vectors, repeats):
    store = tarnwell.Tarnwell(str(root / "store"))
    if not hasattr(store, "save"):
        return None
    for i, v in enumerate(vectors):
        store.upsert(f"doc{i}", v.tolist(), {"n": i, "category": "even" if i % 2 == 0 else "odd"})
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        store.save()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peer(root, vectors):
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="cosine", dim=vectors.shape[1])
    index.init_index(max_elements=len(vectors), M=16, ef_construction=200)
    index.set_num_threads(1)
    path = str(root / "peer.bin")
    t0 = time.perf_counter()
    for i, v in enumerate(vectors):
        index.add_items(v[None, :], [i])
        index.save_index(path)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()

    rng = np.random.default_rng(42)
    vectors = rng.standard_normal((args.n, args.dim)).astype(np.float32)

    root = Path(tempfile.mkdtemp(prefix="tw_collection_bench_", dir=args.dir))
    try:
        inside, wall, durations, refusals = load_collection(root, vectors)
        tail = durations[-100:]
        print(f"collection upsert, n={args.n} dim={args.dim} (one save per upsert)")
        print(f"  upserts/s inside the calls : {args.n / inside:10.1f}")
        print(f"  upserts/s wall clock       : {args.n / wall:10.1f}  "
              f"(rate limit 100/s, {refusals} refusals waited out)")
        print(f"  one upsert, first 100      : {1e3 * statistics.median(durations[:100]):10.2f} ms (median)")
        print(f"  one upsert, last 100       : {1e3 * statistics.median(tail):10.2f} ms (median)")
        s = save_time(root, vectors, repeats=5)
        if s is not None:
            print(f"  Tarnwell.save at n={args.n}    : {1e3 * s:10.2f} ms (median of 5)")
        if not args.no_peer:
            p = peer(root, vectors)
            if p is None:
                print("peer: hnswlib not installed")
            else:
                print(f"peer hnswlib add_items + save_index per record: {args.n / p:10.1f} upserts/s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
