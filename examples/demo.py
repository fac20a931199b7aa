"""The tarnwell demo: an embedded store over real English text.

Loads noun definitions from WordNet (Debian's wordnet-base), turns each into a
vector with a small deterministic text embedding (feature hashing of words and
character trigrams, so the demo needs no model download), stores them with
metadata, and runs nearest-neighbour queries with and without filters.
"""

from __future__ import annotations

import argparse
import math
import re
import shutil
import tempfile
import time
import zlib
from pathlib import Path

import tarnwell

WORDNET = Path("/usr/share/wordnet")
DIM = 256

# WordNet's lexicographer files, by number (the second field of a data line).
LEXNAMES = [
    "adj.all", "adj.pert", "adv.all", "noun.Tops", "noun.act", "noun.animal",
    "noun.artifact", "noun.attribute", "noun.body", "noun.cognition",
    "noun.communication", "noun.event", "noun.feeling", "noun.food", "noun.group",
    "noun.location", "noun.motive", "noun.object", "noun.person",
    "noun.phenomenon", "noun.plant", "noun.possession", "noun.process",
    "noun.quantity", "noun.relation", "noun.shape", "noun.state", "noun.substance",
    "noun.time", "verb.body", "verb.change", "verb.cognition",
    "verb.communication", "verb.competition", "verb.consumption", "verb.contact",
    "verb.creation", "verb.emotion", "verb.motion", "verb.perception",
    "verb.possession", "verb.social", "verb.stative", "verb.weather", "adj.ppl",
]

WORD = re.compile(r"[a-z0-9]+")


def load_synsets(limit: int) -> list[dict]:
    """(word, gloss, category) of the first `limit` noun synsets."""
    out = []
    with open(WORDNET / "data.noun", encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("  ") or "|" not in line:
                continue
            head, gloss = line.split("|", 1)
            fields = head.split()
            word = fields[4].replace("_", " ")
            category = LEXNAMES[int(fields[1])]
            out.append({"id": f"n{fields[0]}", "word": word,
                        "gloss": gloss.strip(), "category": category})
            if len(out) >= limit:
                break
    return out


def embed(text: str) -> list[float]:
    """A unit vector from hashed words and character trigrams."""
    v = [0.0] * DIM
    for w in WORD.findall(text.lower()):
        h = zlib.crc32(w.encode())
        v[h % DIM] += 1.0 if (h >> 16) & 1 else -1.0
        padded = f" {w} "
        for i in range(len(padded) - 2):
            g = zlib.crc32(padded[i:i + 3].encode())
            v[g % DIM] += 0.3 if (g >> 16) & 1 else -0.3
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


def show(title: str, results) -> None:
    print(f"  {title}")
    for r in results:
        print(f"    {r.score:6.3f}  {r.metadata['word']:<22} [{r.metadata['category']}] "
              f"{r.metadata['gloss'][:60]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--dir", help="store directory (default: a temporary one)")
    args = parser.parse_args()

    workdir = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="tarnwell-demo-"))
    try:
        run(args, workdir)
    finally:
        if not args.dir:
            shutil.rmtree(workdir, ignore_errors=True)


def run(args, workdir: Path) -> None:
    print(tarnwell.__doc__.splitlines()[0])
    synsets = load_synsets(args.records)
    print(f"\nLoaded {len(synsets)} WordNet noun definitions from {WORDNET}")

    # --- One store: upsert, query, filter -----------------------------------
    store = tarnwell.Tarnwell(str(workdir / "wordnet"))
    start = time.perf_counter()
    vectors = {}
    for s in synsets:
        vectors[s["id"]] = embed(s["word"] + " " + s["gloss"])
        store.upsert(s["id"], vectors[s["id"]], {
            "word": s["word"], "gloss": s["gloss"], "category": s["category"],
            "length": len(s["gloss"]),
        })
    elapsed = time.perf_counter() - start
    print(f"Upserted {len(store)} records of dimension {DIM} in {elapsed:.2f} s "
          f"({len(store) / elapsed:,.0f} upserts/s, embedding included): {store!r}\n")

    for text, flt in [
        ("a sweet yellow tropical fruit", None),
        ("a sweet yellow tropical fruit", "category = 'noun.plant'"),
        ("a large animal that lives in the sea", "category = 'noun.animal' AND length < 80"),
        ("a tool for cutting wood", "category IN ['noun.artifact', 'noun.act']"),
    ]:
        results = store.query(embed(text), 5, flt)
        show(f"query {text!r}" + (f" where {flt}" if flt else ""), results)
        if flt and len(results) < 5:
            print(f"    ({len(results)} of the 50 nearest candidates match: the filter "
                  f"applies after the search, to at most 10 * k candidates)")
        print()

    removed = synsets[0]["id"]
    store.remove(removed)
    print(f"Removed {removed}; {len(store)} records remain; optimize() rebuilt the graph "
          f"over {store.optimize()} records")

    # --- Keywords and hybrid search -----------------------------------------
    start = time.perf_counter()
    for s in synsets[1:]:
        store.index_text(s["id"], s["word"] + " " + s["gloss"])
    print(f"\nIndexed {len(synsets) - 1} texts for BM25 in {time.perf_counter() - start:.2f} s")
    text = "musical instrument with strings"
    for alpha in (1.0, 0.5, 0.0):
        show(f"hybrid_query {text!r}, alpha={alpha} "
             f"({'pure vector' if alpha == 1 else 'pure keyword' if alpha == 0 else 'mixed'})",
             store.hybrid_query(embed(text), "musical instrument strings", 3, alpha))
    print()

    # --- Save, reopen, snapshots --------------------------------------------
    start = time.perf_counter()
    store.save()
    saved = time.perf_counter() - start
    files = sorted(p.name for p in (workdir / "wordnet").iterdir())
    size = sum(p.stat().st_size for p in (workdir / "wordnet").iterdir() if p.is_file())
    print(f"Saved in {saved:.2f} s: {', '.join(files)} ({size / 1e6:.1f} MB)")
    start = time.perf_counter()
    reopened = tarnwell.Tarnwell(str(workdir / "wordnet"))
    print(f"Reopened in {time.perf_counter() - start:.2f} s (graph rebuilt): {reopened!r}")
    same = reopened.query(embed("a sweet yellow tropical fruit"), 1)[0]
    print(f"  the reopened store answers too: {same.metadata['word']!r}")

    reopened.create_snapshot("before-cleanup")
    for s in synsets[1:1001]:
        reopened.remove(s["id"])
    reopened.create_snapshot("after-cleanup")
    print(f"\nSnapshots (newest first): "
          f"{[(name, count) for name, _, count in reopened.list_snapshots()]}")
    reopened.restore_snapshot("before-cleanup")
    print(f"Restored 'before-cleanup': {reopened!r}")

    # --- A database of collections ------------------------------------------
    db = tarnwell.VecDatabase(str(workdir / "database"))
    animals = db.create_collection("animals")
    artifacts = db.create_collection("artifacts")
    start = time.perf_counter()
    loaded = 0
    for s in synsets:
        target = {"noun.animal": animals, "noun.artifact": artifacts}.get(s["category"])
        if target is None or target.count() >= 60:
            continue
        target.upsert(s["id"], vectors[s["id"]], {"word": s["word"], "gloss": s["gloss"],
                                                   "category": s["category"]})
        loaded += 1
    elapsed = time.perf_counter() - start
    print(f"\n{db!r}: {sorted(db.list_collections())}; {loaded} upserts, each saved to "
          f"disk before it returns ({loaded / elapsed:.0f} upserts/s)")
    print(f"  {animals!r} stats: {animals.stats()}")
    show("animals.query('a bird that swims')",
         animals.query(embed("a bird that swims"), 3))
    db.delete_collection("artifacts")
    print(f"  after delete_collection('artifacts'): {db.list_collections()}, "
          f"get_collection('artifacts') -> {db.get_collection('artifacts')}")

    # --- Text splitter ------------------------------------------------------
    document = "\n\n".join(
        ". ".join(s["gloss"] for s in synsets[i:i + 12]) for i in range(0, 600, 12))
    splitter = tarnwell.RecursiveCharacterTextSplitter(500, 50)
    chunks = splitter.split_text(document)
    print(f"\nSplit a {len(document):,}-character document into {len(chunks)} chunks "
          f"(chunk_size 500; each chunk after the first begins with the last 50 "
          f"characters of the one before); the first two:")
    for c in chunks[:2]:
        print(f"    {c[:90]!r}...")


if __name__ == "__main__":
    main()
