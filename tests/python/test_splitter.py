import inspect
import random
import subprocess
import sys
import textwrap

import pytest

import tarnwell

Splitter = tarnwell.RecursiveCharacterTextSplitter
MAX_U64 = 2**64 - 1

SPLIT_TEXT_DOC = (
    "Split text into chunks\n\n"
    "Args:\n"
    "    text: Text to split\n\n"
    "Returns:\n"
    "    List of text chunks\n\n"
    "Example:\n"
    "    >>> splitter = RecursiveCharacterTextSplitter(500, 50)\n"
    "    >>> chunks = splitter.split_text(long_text)"
)


def test_signature_docs_and_repr():
    assert str(inspect.signature(Splitter)) == "(chunk_size, chunk_overlap)"
    assert Splitter.__doc__
    assert str(inspect.signature(Splitter.split_text)) == "(self, /, text)"
    assert Splitter.split_text.__doc__ == SPLIT_TEXT_DOC
    assert repr(Splitter(500, 50)) == "RecursiveCharacterTextSplitter()"
    assert repr(Splitter(0, 0)) == "RecursiveCharacterTextSplitter()"


@pytest.mark.parametrize("size, overlap", [(0, 0), (5, 5), (3, 9), (MAX_U64, MAX_U64)])
def test_any_non_negative_pair_constructs_and_splits_empty_text(size, overlap):
    assert Splitter(size, overlap).split_text("") == []
    assert Splitter(chunk_overlap=overlap, chunk_size=size).split_text(text="") == []


@pytest.mark.parametrize(
    "args, exc, pattern",
    [
        ((-1, 0), OverflowError, "^argument 'chunk_size': "),
        ((10, -1), OverflowError, "^argument 'chunk_overlap': "),
        ((2**64, 0), OverflowError, "^argument 'chunk_size': "),
        ((10.0, 0), TypeError, "^argument 'chunk_size': "),
        (("10", 0), TypeError, "^argument 'chunk_size': "),
        ((10,), TypeError, "RecursiveCharacterTextSplitter"),
        ((10, 1, 2), TypeError, "RecursiveCharacterTextSplitter"),
    ],
)
def test_constructor_argument_errors(args, exc, pattern):
    with pytest.raises(exc, match=pattern):
        Splitter(*args)


@pytest.mark.parametrize(
    "size, overlap, message",
    [
        (0, 0, "Split failed: Invalid parameter 'chunk_size': must be greater than 0"),
        (0, 3, "Split failed: Invalid parameter 'chunk_size': must be greater than 0"),
        (5, 5, "Split failed: Invalid parameter 'chunk_overlap': must be less than chunk_size"),
        (MAX_U64, MAX_U64,
         "Split failed: Invalid parameter 'chunk_overlap': must be less than chunk_size"),
    ],
)
def test_invalid_settings_raise_on_non_empty_text(size, overlap, message):
    with pytest.raises(ValueError) as info:
        Splitter(size, overlap).split_text("some text")
    assert str(info.value) == message


@pytest.mark.parametrize(
    "size, overlap, text, chunks",
    [
        (10, 0, "aaaa bbbb cccc", ["aaaa bbbb ", "cccc"]),
        # The overlap comes once from the chunk before, however deep the cut.
        (10, 2, "aaaa bbbb cccc", ["aaaa bbbb ", "b cccc"]),
        (4, 1, "abcdefghij", ["abcd", "defg", "ghij"]),
        (4, 1, "xy abcdefghij", ["xy ", " abcd", "defg", "ghij"]),
        # Bytes for the boundary split, characters for the windows.
        (4, 1, "é é é é", ["é ", " é ", " é ", " é"]),
        (2, 1, "😀😀😀", ["😀😀", "😀😀"]),
        (MAX_U64, MAX_U64 - 1, "short text", ["short text"]),
    ],
)
def test_known_chunks(size, overlap, text, chunks):
    assert Splitter(size, overlap).split_text(text) == chunks


def test_chunks_are_pieces_of_the_text():
    rng = random.Random(7)
    words = ["tarn", "well", "naïve", "größe", "日本語", "😀", "end.", "wow!", "why?"]
    seps = [" ", " ", " ", "\n", "\n\n", ". "]
    text = "".join(rng.choice(words) + rng.choice(seps) for _ in range(3000))
    for size, overlap in [(50, 0), (50, 10), (7, 3), (500, 50)]:
        chunks = Splitter(size, overlap).split_text(text)
        if overlap == 0:
            assert "".join(chunks) == text
        # Each chunk occurs in the text no earlier than the one before it.
        position = 0
        for chunk in chunks:
            found = text.find(chunk, position)
            assert found >= 0, (size, overlap, chunk)
            position = found


@pytest.mark.parametrize("extra", ["é", "€", "😀", "\x7f\x80\u07ff\u0800\uffff\U00010000"])
def test_every_string_width_round_trips(extra):
    # Latin-1, two-byte and four-byte strings are converted separately.
    text = " ".join(f"w{i}{extra * (i % 5)}" + ("." if i % 7 == 0 else "")
                    for i in range(2000))
    assert "".join(Splitter(64, 0).split_text(text)) == text
    chunks = Splitter(64, 8).split_text(text)
    position = 0
    for chunk in chunks:
        position = text.index(chunk, position)


def test_text_argument_errors():
    s = Splitter(10, 2)
    with pytest.raises(TypeError, match="^argument 'text': "):
        s.split_text(b"bytes")
    with pytest.raises(TypeError, match="^argument 'text': "):
        s.split_text(None)
    with pytest.raises(TypeError):
        s.split_text()


def test_hostile_input_fails_cleanly_in_a_subprocess():
    # Run where a crash would fail this test only.
    script = textwrap.dedent(
        """
        import tarnwell
        S = tarnwell.RecursiveCharacterTextSplitter
        for text in ["a\\udc80b", "\\ud800", "x" * 100 + "\\udfff",
                     "é" * 50 + "\\udc80", "😀" * 50 + "\\ud800"]:
            try:
                S(10, 2).split_text(text)
            except UnicodeEncodeError as e:
                assert isinstance(e, ValueError)
            else:
                raise AssertionError("lone surrogate accepted")

        word = "w" * 1_000_000
        chunks = S(500, 50).split_text(word)
        assert len(chunks) == 2223 and set(map(len, chunks[:-1])) == {500}

        for unit in [" ", "\\n", "\\n\\n", ". ", "? "]:
            text = unit * 100_000
            chunks = S(300, 0).split_text(text)
            assert "".join(chunks) == text and max(map(len, chunks)) <= 300

        big = 2**64 - 1
        assert S(big, big - 1).split_text("abc " * 1000) == ["abc " * 1000]
        assert S(big, 0).split_text("x") == ["x"]
        print("ok")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


SEPARATORS = ["\n\n", "\n", ". ", "! ", "? ", " "]


def reference_split(text, size, overlap):
    """The algorithm written out on str slices: UTF-8 lengths for the boundary
    split, characters for the windows, the overlap applied once at the end."""
    raw = []  # (chunk, is a later window of a character split)

    def nbytes(s):
        return len(s.encode("utf-8"))

    def split(piece, level):
        if level == len(SEPARATORS):
            step = size - overlap
            start = 0
            while True:
                raw.append((piece[start:start + size], start > 0))
                if start + size >= len(piece):
                    return
                start += step
        sep = SEPARATORS[level]
        parts = piece.split(sep)
        parts = [p + sep for p in parts[:-1]] + [parts[-1]]
        current = ""
        for part in parts:
            if nbytes(part) > size:
                if current:
                    raw.append((current, False))
                current = ""
                split(part, level + 1)
            elif nbytes(current) + nbytes(part) > size:
                raw.append((current, False))
                current = part
            else:
                current += part
        if current:
            raw.append((current, False))

    if nbytes(text) <= size:
        raw.append((text, False))
    else:
        split(text, 0)
    chunks = []
    for i, (chunk, window) in enumerate(raw):
        if i > 0 and overlap > 0 and not window:
            previous = raw[i - 1][0]
            chunk = previous[max(0, len(previous) - overlap):] + chunk
        chunks.append(chunk)
    return chunks


@pytest.mark.parametrize("alphabet", [
    "ab  \n.!?",                      # ASCII
    "ab  \n.!?\xe9\xff",              # Latin-1
    "ab  \n.!?\xe9\u20ac\u65e5",      # two-byte units
    "ab  \n.!?\xe9\u20ac\U0001f600",  # four-byte units
])
def test_matches_reference_in_every_string_width(alphabet):
    # Short texts reach every level with small sizes; long ones with few
    # separators run the vector loops over long pieces.
    rng = random.Random(alphabet)
    for round in range(300):
        long_text = round % 30 == 0
        n = rng.randint(1, 20000 if long_text else 60)
        weights = [1 if c in " \n" and long_text else 5 for c in alphabet]
        text = "".join(rng.choices(alphabet, weights, k=n))
        size = rng.randint(1, 3000 if long_text else 20)
        overlap = 0 if round % 4 == 0 else rng.randint(0, size - 1)
        # str equality also compares storage forms, so this checks that each
        # chunk is stored in its narrowest form, as the slices are.
        chunks = Splitter(size, overlap).split_text(text)
        assert chunks == reference_split(text, size, overlap), (size, overlap, text)
