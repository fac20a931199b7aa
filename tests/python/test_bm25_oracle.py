"""BM25 scores of the keyword index against an independent implementation.

The reference is bm25s with its "robertson" variant, k1 = 1.2, b = 0.75, fed
the very tokens our tokenizer produces. That variant clamps a negative idf to
0 and leaves out the constant factor k1 + 1 = 2.2 of the term-frequency part,
so the comparison uses query terms found in fewer than half of the documents
and multiplies the reference's scores by 2.2.

The index is reached through the test hooks library (built with the C++
tests as libtarnwell_test_hooks.so); its path comes from TARNWELL_TEST_HOOKS.
"""

import ctypes
import os
import random
from pathlib import Path

import pytest

WORDNET = Path("/usr/share/wordnet")
CORPUS_SIZE = 3000
QUERY_COUNT = 300


def wordnet_glosses(limit):
    """Definitions from WordNet's data files, spread over the files."""
    glosses = []
    for name in ("data.noun", "data.verb", "data.adj", "data.adv"):
        path = WORDNET / name
        if not path.exists():
            continue
        with path.open(encoding="utf-8", errors="replace") as f:
            for i, line in enumerate(f):
                if line.startswith("  ") or "| " not in line or i % 7:
                    continue
                glosses.append(line.split("| ", 1)[1].strip())
    random.Random(7).shuffle(glosses)
    return glosses[:limit]


@pytest.fixture(scope="module")
def hooks():
    path = os.environ.get("TARNWELL_TEST_HOOKS")
    if not path:
        pytest.skip("TARNWELL_TEST_HOOKS is not set (path to libtarnwell_test_hooks.so "
                    "from a build with -DTARNWELL_BUILD_TESTS=ON)")
    lib = ctypes.CDLL(path)
    lib.tw_kw_create.restype = ctypes.c_void_p
    lib.tw_kw_destroy.argtypes = [ctypes.c_void_p]
    lib.tw_kw_index_many.restype = ctypes.c_int64
    lib.tw_kw_index_many.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                     ctypes.POINTER(ctypes.c_char_p), ctypes.c_int64]
    lib.tw_kw_scores.restype = ctypes.c_int64
    lib.tw_kw_scores.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                 ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_float),
                                 ctypes.c_int64]
    lib.tw_kw_dense.restype = ctypes.c_int64
    lib.tw_kw_dense.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int64]
    lib.tw_kw_slot_doc.restype = ctypes.c_int64
    lib.tw_kw_slot_doc.argtypes = [ctypes.c_void_p, ctypes.c_int64]
    lib.tw_tokenize.restype = ctypes.c_int64
    lib.tw_tokenize.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int64]
    return lib


def tokenize(lib, text):
    raw = text.encode()
    cap = 4 * len(raw) + 16
    out = ctypes.create_string_buffer(cap)
    needed = lib.tw_tokenize(raw, out, cap)
    assert 0 <= needed <= cap
    return out.raw[:needed].decode().split("\n")[:-1]


def test_bm25_matches_reference(hooks):
    bm25s = pytest.importorskip("bm25s", reason="bm25s is not installed (pip install bm25s)")
    np = pytest.importorskip("numpy")
    docs = wordnet_glosses(CORPUS_SIZE)
    if len(docs) < 1000:
        pytest.skip("WordNet definitions not found under /usr/share/wordnet (apt-get install wordnet-base)")
    n = len(docs)
    tokens = [tokenize(hooks, d) for d in docs]

    index = hooks.tw_kw_create()
    try:
        ids = (ctypes.c_char_p * n)(*[str(i).encode() for i in range(n)])
        texts = (ctypes.c_char_p * n)(*[d.encode() for d in docs])
        assert hooks.tw_kw_index_many(index, ids, texts, n) == n

        reference = bm25s.BM25(k1=1.2, b=0.75, method="robertson")
        reference.index(tokens, show_progress=False)

        df = {}
        for doc in tokens:
            for term in set(doc):
                df[term] = df.get(term, 0) + 1
        rare = sorted(t for t, c in df.items() if 2 * c < n)
        assert len(rare) > 1000

        # Queries of 1 to 4 distinct rare terms, mostly drawn from one document
        # so that documents match several terms at once.
        rng = random.Random(11)
        queries = []
        for q in range(QUERY_COUNT):
            doc_terms = sorted({t for t in tokens[rng.randrange(n)] if 2 * df[t] < n})
            pool = doc_terms if doc_terms and q % 4 else rare
            queries.append(rng.sample(pool, min(len(pool), rng.randint(1, 4))))
        # A term counted twice in the query counts twice in both.
        queries.append([rare[0], rare[0], rare[1]])

        docs_out = (ctypes.c_int64 * n)()
        scores_out = (ctypes.c_float * n)()
        # The dense form: one score per slot, mapped back to documents.
        slot_doc = np.array([hooks.tw_kw_slot_doc(index, s) for s in range(n)])
        assert sorted(slot_doc.tolist()) == list(range(n))
        dense = np.empty(n, dtype=np.float32)
        compared = 0
        for terms in queries:
            count = hooks.tw_kw_scores(index, " ".join(terms).encode(), docs_out, scores_out, n)
            assert count >= 1
            ours = np.zeros(n, dtype=np.float32)
            hit = np.zeros(n, dtype=bool)
            for i in range(count):
                ours[docs_out[i]] = scores_out[i]
                hit[docs_out[i]] = True
            expected = np.asarray(reference.get_scores(terms), dtype=np.float64) * 2.2
            # Every rare term has a positive idf: the hits are exactly the
            # documents the reference scores above 0.
            np.testing.assert_array_equal(hit, expected > 0, err_msg=str(terms))
            np.testing.assert_allclose(ours, expected, rtol=1e-6, atol=0, err_msg=str(terms))
            assert hooks.tw_kw_dense(index, " ".join(terms).encode(), dense.ctypes.data, n) == n
            by_doc = np.empty(n, dtype=np.float32)
            by_doc[slot_doc] = dense
            # Bit for bit the same floats as the map, and 0 where it has none.
            np.testing.assert_array_equal(by_doc.view(np.uint32), ours.view(np.uint32),
                                          err_msg=str(terms))
            compared += count
        assert compared > QUERY_COUNT
    finally:
        hooks.tw_kw_destroy(index)
