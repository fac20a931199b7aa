"""Text splitting throughput: tarnwell's RecursiveCharacterTextSplitter
against langchain-text-splitters' RecursiveCharacterTextSplitter.

Inputs, built here from real English prose (the glosses of Debian's
wordnet-base, /usr/share/wordnet/data.*) with some non-ASCII sentences mixed
in:

  * prose texts of several sizes (default 5, 50 and 100 MB of UTF-8): glosses
    as sentences, a few per line, a few lines per paragraph, in two kinds:
    "wide" prose, whose non-ASCII sentences include emoji and CJK, so that
    the interpreter stores it with 4 bytes per character, and "BMP" prose,
    whose non-ASCII sentences are accented Latin, Greek and Cyrillic only
    (nothing above U+FFFF), stored with 2 bytes per character;
  * the same kind of prose in pure ASCII (default 50 MB);
  * a text with no separator at all (default 5 MB): the same prose with every
    space, line break and sentence end removed.

Both splitters use chunk_size 500 and chunk_overlap 50 and the separators
"\\n\\n", "\\n", ". ", "! ", "? ", " ", "". The peer keeps separators at the end
of chunks and strips nothing, to come as close as it can; it measures length
in characters while tarnwell measures the boundary split in bytes, and the two
treat overlap differently, so chunk counts differ by design. The peer is run
only on the sizes in --peer-sizes (it is slow on large inputs).

Times are medians of --repeat runs (wall clock), with the median CPU time of
the process beside them: on a shared machine the CPU time varies less, and
the speed-up is given for both. The load average is printed with each row.

Run:  python bench/splitter_vs_peer.py [--sizes 5,50,100] [--peer-sizes 5,50]
Needs: the tarnwell module and langchain-text-splitters installed.
"""

import argparse
import glob
import os
import random
import statistics
import time

import tarnwell

SEPARATORS = ["\n\n", "\n", ". ", "! ", "? ", " ", ""]
CHUNK_SIZE = 500
CHUNK_OVERLAP = 50
MB = 1_000_000

# Non-ASCII sentences of the wide prose; the emoji makes its str 4 bytes per
# character.
NON_ASCII_WIDE = [
    "Größe, Übermaß und Maßstab sind schwierige Wörter",
    "Un café naïf à la crème brûlée",
    "日本語の文章も混ざっています",
    "Ελληνικά κείμενα ανάμεσα στις ορισμοί",
    "Русский текст посреди английского",
    "Emoji 😀 and symbols € ∑ ≤ → appear too",
    "中文句子也在这里出现",
]

# Non-ASCII sentences of the BMP prose: 2 bytes per character in a str.
NON_ASCII_BMP = [
    "Größe, Übermaß und Maßstab sind schwierige Wörter",
    "Un café naïf à la crème brûlée",
    "Ελληνικά κείμενα ανάμεσα στις ορισμοί",
    "Русский текст посреди английского",
    "Żółć, čeština a łódź nejsou výjimkou",
    "Ἀρχὴ ἥμισυ παντός",
    "Щедрость и вежливость",
]


def load_glosses():
    glosses = []
    for path in sorted(glob.glob("/usr/share/wordnet/data.*")):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  "):  # licence header
                    continue
                _, bar, gloss = line.partition(" | ")
                gloss = gloss.strip()
                if bar and gloss:
                    glosses.append(gloss)
    if not glosses:
        raise SystemExit("no glosses found: install Debian's wordnet-base")
    return glosses


def sentences(glosses, rng, non_ascii):
    """Endless sentences: glosses in shuffled rounds, now and then one of
    `non_ascii`."""
    order = list(range(len(glosses)))
    while True:
        rng.shuffle(order)
        for i in order:
            if rng.random() < 0.05:
                yield rng.choice(non_ascii) + rng.choice([".", "!", "?"])
            g = glosses[i]
            yield g[0].upper() + g[1:] + "."


def prose(glosses, size_bytes, non_ascii=NON_ASCII_WIDE, seed=1):
    """About size_bytes of UTF-8: sentences, lines and paragraphs."""
    rng = random.Random(seed)
    source = sentences(glosses, rng, non_ascii)
    paragraphs = []
    total = 0
    while total < size_bytes:
        lines = []
        for _ in range(rng.randint(1, 4)):
            lines.append(" ".join(next(source) for _ in range(rng.randint(2, 8))))
        paragraph = "\n".join(lines)
        paragraphs.append(paragraph)
        total += len(paragraph.encode("utf-8")) + 2
    return "\n\n".join(paragraphs)


def without_separators(text, size_bytes):
    """The text with no space, line break or sentence end left in it."""
    squeezed = text.replace(" ", "").replace("\n", "").replace(".", "")
    squeezed = squeezed.replace("!", "").replace("?", "")
    data = squeezed.encode("utf-8")[:size_bytes]
    return data.decode("utf-8", errors="ignore")


def median_time(fn, repeat):
    """Median wall and CPU seconds of `repeat` runs, and the last result."""
    walls, cpus = [], []
    result = None
    for _ in range(repeat):
        result = None  # free the previous chunks before the next run
        wall, cpu = time.perf_counter(), time.process_time()
        result = fn()
        cpus.append(time.process_time() - cpu)
        walls.append(time.perf_counter() - wall)
    return statistics.median(walls), statistics.median(cpus), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="5,50,100", help="wide prose sizes in MB")
    parser.add_argument("--bmp-sizes", default="5,50,100", help="BMP prose sizes in MB")
    parser.add_argument("--peer-sizes", default="5,50", help="sizes the peer runs on")
    parser.add_argument("--nosep-size", type=float, default=5, help="MB, no separators")
    parser.add_argument("--ascii-size", type=float, default=50, help="MB, ASCII only")
    parser.add_argument("--repeat", type=int, default=5, help="runs of tarnwell (median)")
    parser.add_argument("--peer-repeat", type=int, default=3, help="runs of the peer (median)")
    args = parser.parse_args()

    try:
        from langchain_text_splitters import RecursiveCharacterTextSplitter as Peer
    except ImportError:
        raise SystemExit("pip install langchain-text-splitters")

    ours = tarnwell.RecursiveCharacterTextSplitter(CHUNK_SIZE, CHUNK_OVERLAP)
    peer = Peer(chunk_size=CHUNK_SIZE, chunk_overlap=CHUNK_OVERLAP,
                separators=SEPARATORS, keep_separator="end",
                strip_whitespace=False)

    sizes = [float(s) for s in args.sizes.split(",") if s]
    bmp_sizes = [float(s) for s in args.bmp_sizes.split(",") if s]
    peer_sizes = {float(s) for s in args.peer_sizes.split(",") if s}
    glosses = load_glosses()

    inputs = []
    largest = None
    for size in sorted(sizes):
        text = prose(glosses, int(size * MB), NON_ASCII_WIDE)
        inputs.append((f"wide prose {size:g} MB", text, size in peer_sizes))
        largest = text
    for size in sorted(bmp_sizes):
        text = prose(glosses, int(size * MB), NON_ASCII_BMP)
        inputs.append((f"BMP prose {size:g} MB", text, size in peer_sizes))
        del text
    if args.ascii_size > 0:
        # The same kind of prose with its non-ASCII sentences replaced: a
        # pure-ASCII str is split in place, without any UTF-8 encoding.
        ascii_text = prose(glosses, int(args.ascii_size * MB)).encode("ascii", "replace")
        inputs.append((f"ASCII prose {args.ascii_size:g} MB", ascii_text.decode(),
                       args.ascii_size in peer_sizes))
    if args.nosep_size > 0:
        base = largest if largest is not None else prose(glosses, int(args.nosep_size * 2 * MB))
        inputs.append((f"no separators {args.nosep_size:g} MB",
                       without_separators(base, int(args.nosep_size * MB)), True))

    print(f"chunk_size {CHUNK_SIZE}, chunk_overlap {CHUNK_OVERLAP}; medians of "
          f"{args.repeat} runs (tarnwell) and {args.peer_repeat} (peer); "
          f"{os.cpu_count()} CPUs; tarnwell from {tarnwell.__file__}")
    header = (f"{'input':<22}{'bytes':>12}{'B/ch':>5}{'non-ASCII':>10}"
              f"{'ours s':>9}{'cpu s':>8}{'MB/s':>7}{'chunks':>9}"
              f"{'peer s':>9}{'cpu s':>8}{'chunks':>9}{'speed-up':>9}{'cpu':>8}"
              f"{'load':>6}")
    print(header)
    print("-" * len(header))
    for name, text, run_peer in inputs:
        nbytes = len(text.encode("utf-8"))
        non_ascii = sum(1 for c in text if ord(c) > 127) / max(len(text), 1)
        top = ord(max(text)) if text else 0
        width = 1 if top < 0x100 else 2 if top < 0x10000 else 4
        wall, cpu, chunks = median_time(lambda: ours.split_text(text), args.repeat)
        count = len(chunks)
        del chunks
        row = (f"{name:<22}{nbytes:>12,}{width:>5}{non_ascii:>9.2%} "
               f"{wall:>9.3f}{cpu:>8.3f}{nbytes / MB / wall:>7.0f}{count:>9,}")
        if run_peer:
            peer_wall, peer_cpu, peer_chunks = median_time(
                lambda: peer.split_text(text), args.peer_repeat)
            row += (f"{peer_wall:>9.2f}{peer_cpu:>8.2f}{len(peer_chunks):>9,}"
                    f"{peer_wall / wall:>8.1f}x{peer_cpu / cpu:>7.1f}x")
            del peer_chunks
        else:
            row += " " * 51
        row += f"{os.getloadavg()[0]:>6.1f}"
        print(row, flush=True)

if __name__ == "__main__":
    main()
