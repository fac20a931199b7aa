#!/usr/bin/env python3
"""Graph build and search against hnswlib on the same data.

Generates (fixed seed) 100 000 clustered Gaussian-mixture vectors of dimension
128 (L2) and 10 000 random-direction unit vectors of dimension 384 (cosine),
1 000 held-out queries each, computes the exact top 10 by brute force, writes
everything for build/.../bench/hnsw_bench, runs it and hnswlib with M = 16,
ef_construction = 200 and the same ef sweep, and prints both and the ratios.
Throughput is given by wall time and by the process's CPU time (far steadier
on a busy shared machine; single thread only). hnswlib is also swept over more
ef values, so that each of our points can be compared with hnswlib's QPS at
the same recall (interpolated between its two neighbouring sweep points).
hnswlib's per-query figures include the Python call overhead of each query;
the one-call batch figure (all queries in one call, one thread) does not.

usage: graph_vs_peer.py BENCH_BINARY [--baseline OTHER_BINARY] [--scale 0.1] [--workdir DIR]

--baseline runs a second build of the benchmark (an older version, say) on the
same data in the same run and prints its figures next to the first one's.
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np

K = 10
EFS = (30, 64, 128)
PEER_EFS = (10, 16, 20, 24, 30, 40, 48, 64, 80, 96, 128, 160, 192, 256, 384)


def write(path, arr):
    arr = np.ascontiguousarray(arr)
    with open(path, "wb") as f:
        f.write(np.array(arr.shape, dtype=np.uint64).tobytes())
        f.write(arr.tobytes())


def exact_topk(base, query, metric):
    out = np.empty((len(query), K), dtype=np.uint32)
    for s in range(0, len(query), 100):
        q = query[s:s + 100].astype(np.float64)
        b = base.astype(np.float64)
        if metric == "l2":
            d = (q * q).sum(1)[:, None] - 2 * q @ b.T + (b * b).sum(1)[None, :]
        else:
            d = 1 - (q @ b.T) / (np.linalg.norm(q, axis=1)[:, None] * np.linalg.norm(b, axis=1)[None, :])
        out[s:s + 100] = np.argsort(d, axis=1)[:, :K]
    return out


def make_data(scale):
    rng = np.random.default_rng(20240611)
    n, nq, dim, clusters = int(100_000 * scale), 1000, 128, 64
    centres = rng.normal(0, 3, (clusters, dim)).astype(np.float32)
    lab = rng.integers(0, clusters, n + nq)
    x = (centres[lab] + rng.normal(0, 1, (n + nq, dim))).astype(np.float32)
    l2 = (x[:n], x[n:])
    nc = int(10_000 * scale)
    y = rng.normal(0, 1, (nc + nq, 384))
    y = (y / np.linalg.norm(y, axis=1, keepdims=True)).astype(np.float32)
    cos = (y[:nc], y[nc:])
    return {"l2": l2, "cos": cos}


def run_ours(binary, workdir):
    env = dict(os.environ, TARNWELL_BENCH_DATA=workdir)
    # The graph prints progress lines on stdout, so the JSON goes to a file.
    out_path = os.path.join(workdir, "ours.json")
    subprocess.run([binary, f"--benchmark_out={out_path}", "--benchmark_out_format=json"],
                   env=env, check=True, capture_output=True, text=True)
    with open(out_path) as f:
        out = f.read()
    res = {}
    for b in json.loads(out)["benchmarks"]:
        name = b["name"].split("/")
        kind, arg = name[0], int(name[1].split(":")[1])
        metric = "l2" if kind.endswith("L2") else "cos"
        if kind.startswith("BM_Build"):
            res[(metric, "build", arg)] = (b["points_per_s"], b.get("points_per_cpu_s", float("nan")))
        else:
            res[(metric, "search", arg)] = (b.get("qps_best", b["qps"]),
                                            b.get("qps_cpu_best", float("nan")), b["recall_at_10"])
    return res


def run_peer(data, truth):
    import hnswlib
    res = {}
    for metric, (base, query) in data.items():
        space = "l2" if metric == "l2" else "cosine"
        for threads in (1, 2):
            idx = hnswlib.Index(space=space, dim=base.shape[1])
            idx.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=1234)
            idx.set_num_threads(threads)
            c0, t0 = time.process_time(), time.perf_counter()
            idx.add_items(base, np.arange(len(base)), num_threads=threads)
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
            res[(metric, "build", threads)] = (len(base) / wall, len(base) / cpu)
            if threads == 1:
                single = idx
        idx = single
        idx.set_num_threads(1)
        for ef in PEER_EFS:
            idx.set_ef(ef)
            best, best_cpu = 0.0, 0.0
            best_batch = 0.0
            for _ in range(5):
                c0, t0 = time.process_time(), time.perf_counter()
                for q in query:  # one query per call, as our benchmark does
                    labels, _ = idx.knn_query(q, k=K, num_threads=1)
                best = max(best, len(query) / (time.perf_counter() - t0))
                best_cpu = max(best_cpu, len(query) / (time.process_time() - c0))
                # All queries in one call: no per-call Python overhead.
                c0 = time.process_time()
                labels, _ = idx.knn_query(query, k=K, num_threads=1)
                best_batch = max(best_batch, len(query) / (time.process_time() - c0))
            hits = sum(len(set(labels[i]) & set(truth[metric][i])) for i in range(len(query)))
            res[(metric, "search", ef)] = (best, best_cpu, hits / (len(query) * K), best_batch)
    return res


def peer_at_recall(peer, metric, recall, col):
    """hnswlib's throughput (col 0 wall, 1 CPU, 2 CPU of the one-call batch)
    at `recall`: along its ef sweep, the first ef reaching `recall`,
    interpolated linearly in recall with the ef before it; its fastest point
    if even the smallest ef reaches it; None if no ef does."""
    col = 3 if col == 2 else col
    prev = None
    for ef in PEER_EFS:
        r, q = peer[(metric, "search", ef)][2], peer[(metric, "search", ef)][col]
        if r >= recall:
            if prev is None or prev[0] >= r:
                return q
            r0, q0 = prev
            return q0 + (q - q0) * (recall - r0) / (r - r0)
        prev = (r, q)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--workdir")
    ap.add_argument("--baseline")
    args = ap.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="tw-graph-bench-")
    data = make_data(args.scale)
    truth = {}
    for metric, (base, query) in data.items():
        truth[metric] = exact_topk(base, query, metric)
        write(f"{workdir}/{metric}_base.bin", base)
        write(f"{workdir}/{metric}_query.bin", query)
        write(f"{workdir}/{metric}_gt.bin", truth[metric])
    ours = run_ours(args.binary, workdir)
    base_run = run_ours(args.baseline, workdir) if args.baseline else None
    peer = run_peer(data, truth)
    report(data, ours, peer, "ours")
    if base_run:
        print("\n######## baseline binary " + args.baseline)
        report(data, base_run, peer, "base")


def report(data, ours, peer, who):
    for metric in ("l2", "cos"):
        base = data[metric][0]
        print(f"\n== {metric}: {len(base)} x {base.shape[1]}, 1000 queries, M=16 ef_construction=200 k=10")
        for t in (1, 2):
            (o, oc), (p, pc) = ours[(metric, "build", t)], peer[(metric, "build", t)]
            line = f"build {t} thread(s): {who} {o:9.0f} pts/s  hnswlib {p:9.0f} pts/s  ratio {o / p:.2f}"
            if t == 1:
                line += f"   | by CPU time: {who} {oc:9.0f}  hnswlib {pc:9.0f}  ratio {oc / pc:.2f}"
            print(line)
        for ef in EFS:
            (oq, oqc, orc), (pq, pqc, prc, _) = ours[(metric, "search", ef)], peer[(metric, "search", ef)]
            print(f"search ef={ef:3d}: {who} {oq:8.0f} qps recall {orc:.4f}  "
                  f"hnswlib {pq:8.0f} qps recall {prc:.4f}  qps ratio {oq / pq:.2f}"
                  f"   | by CPU time: {who} {oqc:8.0f}  hnswlib {pqc:8.0f}  ratio {oqc / pqc:.2f}")
        print("at matched recall (hnswlib interpolated over ef " + ",".join(map(str, PEER_EFS)) + "):")
        for ef in EFS:
            oq, oqc, orc = ours[(metric, "search", ef)]
            pw, pc = peer_at_recall(peer, metric, orc, 0), peer_at_recall(peer, metric, orc, 1)
            pb = peer_at_recall(peer, metric, orc, 2)
            if pw is None:
                print(f"  {who} ef={ef:3d} recall {orc:.4f}: hnswlib never reaches this recall")
            else:
                print(f"  {who} ef={ef:3d} recall {orc:.4f}: {who} {oq:8.0f} qps vs hnswlib {pw:8.0f} "
                      f"(ratio {oq / pw:.2f}); by CPU time {oqc:8.0f} vs {pc:8.0f} (ratio {oqc / pc:.2f}),"
                      f" vs hnswlib one-call batch {pb:8.0f} (ratio {oqc / pb:.2f})")
        print("hnswlib sweep (ef: recall, qps, qps by CPU, one-call batch qps by CPU): " + "; ".join(
            f"{ef}: {peer[(metric, 'search', ef)][2]:.4f} {peer[(metric, 'search', ef)][0]:.0f} "
            f"{peer[(metric, 'search', ef)][1]:.0f} {peer[(metric, 'search', ef)][3]:.0f}"
            for ef in PEER_EFS))

if __name__ == "__main__":
    main()
