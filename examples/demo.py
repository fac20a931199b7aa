"""The tarnwell demo: what the module offers, shown on real objects."""

import inspect

import tarnwell


def main() -> None:
    print(tarnwell.__doc__)
    print()
    q = tarnwell.Query([0.1, 0.2, 0.3], 10, "category = 'tech'")
    print(f"Query{inspect.signature(tarnwell.Query)}: vector={q.vector} k={q.k} filter={q.filter!r}")
    h = tarnwell.HybridQuery([0.1, 0.2, 0.3], "machine learning", 10, 0.7)
    print(f"HybridQuery{inspect.signature(tarnwell.HybridQuery)}: alpha={h.alpha}")


if __name__ == "__main__":
    main()
