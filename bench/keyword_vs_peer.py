"""Keyword index throughput against bm25s and rank_bm25 on the same data.

Corpus: WordNet definitions (Debian's wordnet-base), shuffled with a fixed
seed; queries: 2 to 4 consecutive tokens of held-out definitions, so they
contain the usual mix of common and rare words.

Our side runs through the test hooks library (libtarnwell_test_hooks.so,
built with -DTARNWELL_BUILD_TESTS=ON), path in TARNWELL_TEST_HOOKS or
--hooks. Indexing is timed from raw texts (our tokenisation included); the
peers get the same token lists, and their own tokenisation is timed apart.
Query timing: ours builds the identifier -> score map, the flat hit list,
and the dense per-slot array (reused across queries, and a fresh one per
query); bm25s.get_scores returns a dense array over all documents;
rank_bm25's get_scores likewise. Our dense array is checked bit for bit
against our map, and against bm25s's scores, on a sample of the queries.

Every timing is process CPU time, repeated --reps times; the best and the
median are printed, with the load average before and after.

    python bench/keyword_vs_peer.py --hooks build/keyword/libtarnwell_test_hooks.so
"""

import argparse
import ctypes
import gc
import os
import random
import statistics
import time
from pathlib import Path

WORDNET = Path("/usr/share/wordnet")
# CPU time of this process: the machines running this are shared, and every
# side here runs on one thread (bm25s is asked for one).
CLOCK = time.process_time


def glosses():
    out = []
    for name in ("data.noun", "data.verb", "data.adj", "data.adv"):
        with (WORDNET / name).open(encoding="utf-8", errors="replace") as f:
            for line in f:
                if not line.startswith("  ") and "| " in line:
                    out.append(line.split("| ", 1)[1].strip())
    random.Random(1).shuffle(out)
    return out


def load_hooks(path):
    lib = ctypes.CDLL(path)
    lib.tw_kw_create.restype = ctypes.c_void_p
    lib.tw_kw_destroy.argtypes = [ctypes.c_void_p]
    lib.tw_kw_index_many.restype = ctypes.c_int64
    lib.tw_kw_index_many.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                     ctypes.POINTER(ctypes.c_char_p), ctypes.c_int64]
    lib.tw_kw_score_many.restype = ctypes.c_int64
    lib.tw_kw_score_many.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                     ctypes.c_int64, ctypes.c_int]
    lib.tw_kw_dense.restype = ctypes.c_int64
    lib.tw_kw_dense.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int64]
    lib.tw_kw_slot_doc.restype = ctypes.c_int64
    lib.tw_kw_slot_doc.argtypes = [ctypes.c_void_p, ctypes.c_int64]
    lib.tw_kw_scores.restype = ctypes.c_int64
    lib.tw_kw_scores.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p,
                                 ctypes.c_void_p, ctypes.c_int64]
    lib.tw_tokenize.restype = ctypes.c_int64
    lib.tw_tokenize.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64]
    return lib


def tokenize(lib, text, buf):
    needed = lib.tw_tokenize(text.encode(), buf, len(buf))
    assert 0 <= needed <= len(buf)
    return buf.raw[:needed].decode().split("\n")[:-1]


MEDIANS = {}


def best_of(reps, fn):
    """Best time of `reps` runs; the median is kept in MEDIANS[fn]."""
    times = []
    result = None
    for _ in range(reps):
        gc.collect()
        t0 = CLOCK()
        result = fn()
        times.append(CLOCK() - t0)
    MEDIANS[fn] = statistics.median(times)
    return min(times), result


def median_of(fn):
    return MEDIANS[fn]


def check_dense(lib, handle, np, retriever, queries, n_docs):
    """Our dense array against our map (bit for bit) and, for queries whose
    terms are all in fewer than half of the documents (bm25s differs on
    negative idf), against bm25s x 2.2."""
    dense = np.empty(n_docs, dtype=np.float32)
    slot_doc = np.array([lib.tw_kw_slot_doc(handle, s) for s in range(n_docs)])
    assert sorted(slot_doc) == list(range(n_docs)), "every document in one slot"
    docs_out = np.empty(n_docs, dtype=np.int64)
    scores_out = np.empty(n_docs, dtype=np.float32)
    worst = 0.0
    compared = 0
    for q in queries:
        qb = " ".join(q).encode()
        assert lib.tw_kw_dense(handle, qb, dense.ctypes.data, n_docs) == n_docs
        n = lib.tw_kw_scores(handle, qb, docs_out.ctypes.data, scores_out.ctypes.data, n_docs)
        by_doc = np.zeros(n_docs, dtype=np.float32)
        by_doc[slot_doc] = dense
        expect = np.zeros(n_docs, dtype=np.float32)
        expect[docs_out[:n]] = scores_out[:n]
        assert by_doc.view(np.uint32).tolist() == expect.view(np.uint32).tolist(), q
        df = [lib.tw_kw_scores(handle, t.encode(), docs_out.ctypes.data, scores_out.ctypes.data, n_docs)
              for t in q]
        if max(df) * 2 >= n_docs:
            continue
        compared += 1
        ref = retriever.get_scores(q).astype(np.float64) * 2.2
        np.testing.assert_allclose(by_doc, ref, rtol=1e-5, atol=1e-6)
        nz = ref != 0
        if nz.any():
            worst = max(worst, float(np.max(np.abs(by_doc[nz] - ref[nz]) / np.abs(ref[nz]))))
    return worst, compared


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hooks", default=os.environ.get("TARNWELL_TEST_HOOKS"))
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rank-bm25-queries", type=int, default=100,
                    help="rank_bm25 scans every document per query term; time a subset")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--ours-only", action="store_true", help="skip the peers (quick check)")
    args = ap.parse_args()
    if not args.hooks:
        raise SystemExit("give --hooks or TARNWELL_TEST_HOOKS")

    import bm25s
    import numpy as np
    from rank_bm25 import BM25Okapi

    lib = load_hooks(args.hooks)
    all_docs = glosses()
    docs = all_docs[: args.docs]
    held_out = all_docs[args.docs:]
    assert len(docs) == args.docs and held_out, "not enough WordNet definitions"
    buf = ctypes.create_string_buffer(1 << 16)
    tokens = [tokenize(lib, d, buf) for d in docs]

    rng = random.Random(2)
    queries = []
    while len(queries) < args.queries:
        t = tokenize(lib, rng.choice(held_out), buf)
        width = rng.randint(2, 4)
        if len(t) >= width:
            start = rng.randrange(len(t) - width + 1)
            queries.append(t[start:start + width])
    n_tokens = sum(map(len, tokens))
    print(f"corpus: {len(docs)} WordNet definitions, {n_tokens} tokens "
          f"({n_tokens / len(docs):.1f} per doc); {len(queries)} queries of 2-4 tokens")

    # --- indexing -----------------------------------------------------------
    ids = (ctypes.c_char_p * len(docs))(*[str(i).encode() for i in range(len(docs))])
    texts = (ctypes.c_char_p * len(docs))(*[d.encode() for d in docs])
    handles = []

    def ours_index():
        h = lib.tw_kw_create()
        assert lib.tw_kw_index_many(h, ids, texts, len(docs)) == len(docs)
        handles.append(h)
        return h

    t_ours, handle = best_of(args.reps, ours_index)
    for h in handles[:-1]:
        lib.tw_kw_destroy(h)
    qtexts = (ctypes.c_char_p * len(queries))(*[" ".join(q).encode() for q in queries])
    if args.ours_only:
        t_map, hits = best_of(args.reps, lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 0))
        t_flat, _ = best_of(args.reps, lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 1))
        t_dense, _ = best_of(args.reps, lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 2))
        print(f"index {len(docs) / t_ours:,.0f} docs/s; map {1e6 * t_map / len(queries):.1f} us/query; "
              f"flat {1e6 * t_flat / len(queries):.1f} us/query; "
              f"dense {1e6 * t_dense / len(queries):.1f} us/query; {hits / len(queries):.0f} hits/query")
        return

    def bm25s_index():
        r = bm25s.BM25(k1=1.2, b=0.75, method="robertson")
        r.index(tokens, show_progress=False)
        return r

    t_bm25s, retriever = best_of(args.reps, bm25s_index)
    t_bm25s_tok, _ = best_of(args.reps, lambda: bm25s.tokenize(
        docs, lower=True, stopwords=None, show_progress=False))
    t_rank, okapi = best_of(1, lambda: BM25Okapi(tokens, k1=1.2, b=0.75))
    t_split, _ = best_of(args.reps, lambda: [d.lower().split() for d in docs])

    rate = lambda t: f"{len(docs) / t:>10,.0f} docs/s ({t:.3f} s)"
    print("\nindexing 100k documents" if len(docs) == 100_000 else "\nindexing")
    print(f"  tarnwell KeywordIndex, raw texts incl. tokenising : {rate(t_ours)}")
    print(f"  bm25s index(), pre-tokenised                      : {rate(t_bm25s)}")
    print(f"  bm25s tokenize() alone                            : {rate(t_bm25s_tok)}")
    print(f"  bm25s tokenize() + index()                        : {rate(t_bm25s + t_bm25s_tok)}")
    print(f"  rank_bm25 BM25Okapi(), pre-tokenised              : {rate(t_rank)}")
    print(f"  (str.lower().split() alone                        : {rate(t_split)})")

    # --- queries ------------------------------------------------------------
    worst, compared = check_dense(lib, handle, np, retriever, queries[:40], len(docs))
    print(f"\ndense check: 40 queries bit-identical to our map; the {compared} without a term in half "
          f"the documents within {worst:.1e} (relative) of bm25s x 2.2")
    load_before = os.getloadavg()
    t_map, hits_map = best_of(args.reps, lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 0))
    t_flat, hits_flat = best_of(args.reps, lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 1))
    assert hits_map == hits_flat
    dense_reused = lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 2)
    dense_fresh = lambda: lib.tw_kw_score_many(handle, qtexts, len(queries), 3)
    t_dense, slots = best_of(args.reps, dense_reused)
    t_dense_new, _ = best_of(args.reps, dense_fresh)
    assert slots == len(docs) * len(queries)

    def bm25s_queries():
        for q in queries:
            retriever.get_scores(q)

    t_bq, _ = best_of(args.reps, bm25s_queries)
    t_bq_med = median_of(bm25s_queries)
    q_tok = bm25s.tokenize([" ".join(q) for q in queries], lower=True, stopwords=None,
                           show_progress=False)
    t_br, _ = best_of(args.reps, lambda: retriever.retrieve(q_tok, k=10, show_progress=False,
                                                           n_threads=1))
    sub = queries[: args.rank_bm25_queries]
    t_rq, _ = best_of(1, lambda: [okapi.get_scores(q) for q in sub])
    load_after = os.getloadavg()

    per = lambda t, n: f"{1e6 * t / n:>9,.1f} us/query  {n / t:>9,.0f} queries/s"
    med = lambda fn, n: f"  (median {1e6 * median_of(fn) / n:,.1f})"
    print(f"\nscoring {len(queries)} queries ({hits_map / len(queries):,.0f} hits per query on average);"
          f" best of {args.reps}, median in brackets")
    print(f"  load average 1/5/15 min before: {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f},"
          f" after: {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f} ({os.cpu_count()} cores)")
    print(f"  tarnwell bm25_scores (id -> score map)            : {per(t_map, len(queries))}")
    print(f"  tarnwell bm25_hits (flat borrowed list)           : {per(t_flat, len(queries))}")
    print(f"  tarnwell bm25_dense (dense array, reused)         : {per(t_dense, len(queries))}"
          f"{med(dense_reused, len(queries))}")
    print(f"  tarnwell bm25_dense (new dense array per query)   : {per(t_dense_new, len(queries))}"
          f"{med(dense_fresh, len(queries))}")
    print(f"  bm25s get_scores (dense array)                    : {per(t_bq, len(queries))}"
          f"{med(bm25s_queries, len(queries))}")
    print(f"  bm25s retrieve k=10, batch, 1 thread              : {per(t_br, len(queries))}")
    print(f"  {f'rank_bm25 get_scores ({len(sub)} queries)':<50}: {per(t_rq, len(sub))}")
    print(f"\nratios: dense vs bm25s get_scores {t_dense / t_bq:.2f}x time (new array per query "
          f"{t_dense_new / t_bq:.2f}x; medians {median_of(dense_reused) / t_bq_med:.2f}x and "
          f"{median_of(dense_fresh) / t_bq_med:.2f}x); hits vs get_scores {t_flat / t_bq:.2f}x; "
          f"map vs get_scores {t_map / t_bq:.2f}x;\n        "
          f"indexing vs bm25s (pre-tokenised) {t_bm25s / t_ours:.1f}x faster, "
          f"vs rank_bm25 {t_rank / t_ours:.1f}x faster")
    lib.tw_kw_destroy(handle)
    try:
        from threadpoolctl import threadpool_info
        print("numpy BLAS:", [(i.get("internal_api"), i.get("architecture")) for i in threadpool_info()])
    except ImportError:
        pass


if __name__ == "__main__":
    main()
