"""The README's usage example runs as written."""

import pathlib
import re
import runpy


def test_usage_example_runs(tmp_path, monkeypatch):
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    example = re.search(r"## Usage\n\n```python\n(.*?)```", readme.read_text(), re.S).group(1)
    script = tmp_path / "example.py"
    script.write_text(example)
    monkeypatch.chdir(tmp_path)
    namespace = runpy.run_path(str(script))
    assert namespace["store"].len() == 2
    assert [name for name, _, _ in namespace["store"].list_snapshots()] == ["v1"]
    assert namespace["docs"].count() == 1
    # Each chunk holds at most 500 characters of its own plus the 50 it repeats.
    assert all(len(c) <= 550 for c in namespace["chunks"]) and len(namespace["chunks"]) > 1
