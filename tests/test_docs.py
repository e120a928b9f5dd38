"""Every Python snippet of README.md and docs/*.md runs as pasted from the
repository's root folder.

The snippets run one after another in one child process (one import of jax
for all), each in a namespace of its own, so that none leans on another's
names, and the first failure names its file and snippet. A snippet whose
fence follows the line `<!-- snippet: long -->` (the warm-up, the EBP on the
713,581 people of the income census: a minute and more with an empty
compilation cache) runs only with QELVO_SAE_DOC_SNIPPETS=all in the
environment, which keeps them out of the suite's five minutes.
"""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FENCED = re.compile(r"^(<!-- snippet: long -->\n)?```python\n(.*?)^```", re.S | re.M)
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

RUNNER = """
import json, sys, traceback
for where, code in json.load(sys.stdin):
    try:
        exec(compile(code, where, "exec"), {"__name__": "__main__"})
    except BaseException:
        print(f"snippet failed: {where}", file=sys.stderr)
        traceback.print_exc()
        sys.exit(1)
"""


def snippets(paths, long=True):
    found = []
    for path in paths:
        for number, match in enumerate(FENCED.finditer(path.read_text()), start=1):
            if long or not match[1]:
                found.append((f"{path.relative_to(ROOT)}, snippet {number}", match[2]))
    return found


def test_snippets_are_found():
    # A fence written otherwise (```py, ```python3) or a marker cut off from
    # its fence would silently drop a snippet from the run below, or run a
    # long one in the suite.
    for path in PAGES:
        text = path.read_text()
        assert re.findall(r"^```py\w*", text, re.M) == ["```python"] * len(FENCED.findall(text)), path
        assert text.count("<!-- snippet: long -->") == sum(
            1 for m in FENCED.finditer(text) if m[1]), path
    # One per estimator at least, outside the long ones.
    assert len(snippets([ROOT / "README.md"], long=False)) >= 3


def test_long_snippets_compile():
    # The long ones run only on request; a re-wrapped line must not wait
    # for that run to be found.
    for where, code in snippets(PAGES):
        compile(code, where, "exec")


def test_snippets_run_as_pasted():
    found = snippets(PAGES, long=os.environ.get("QELVO_SAE_DOC_SNIPPETS") == "all")
    proc = subprocess.run([sys.executable, "-c", RUNNER], cwd=ROOT, input=json.dumps(found),
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-4000:]


def _args_entries(doc, header="Args:"):
    """The entries of a docstring's section under `header`: name to its text."""
    lines = doc.expandtabs().splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == header)
    indent = len(lines[start]) - len(lines[start].lstrip()) + 4
    entries, name = {}, None
    for line in lines[start + 1:]:
        if line.strip() and len(line) - len(line.lstrip()) < indent:
            break  # the section ends where its indentation does
        match = re.match(r" {%d}(\w+):" % indent, line)
        if match:
            name = match[1]
            entries[name] = line
        elif name:
            entries[name] += " " + line.strip()
    return entries


def _shown(default):
    # A default as the docstrings write it: text in double quotes.
    return repr(default).replace("'", '"')


def test_public_callables_list_every_argument_with_its_default():
    # help() is where a caller looks first: every argument of each public
    # callable has an entry, and a default that is a plain value is stated
    # as the code has it, so that a changed default cannot leave its
    # description behind.
    import inspect

    from qelvo_sae.models import AreaLevel, UnitLevel
    from qelvo_sae.warmup import warmup

    literal = (type(None), bool, int, float, str, tuple)
    # fh carries no docstring of its own: the class's lists its arguments.
    for where, fn, doc, header in [
        ("AreaLevel", AreaLevel.__init__, AreaLevel.__doc__, "Args:"),
        ("AreaLevel.fh", AreaLevel.fh, AreaLevel.__doc__, "Arguments of fh:"),
        ("UnitLevel", UnitLevel.__init__, UnitLevel.__doc__, "Args:"),
        ("UnitLevel.eblup", UnitLevel.eblup, UnitLevel.eblup.__doc__, "Args:"),
        ("UnitLevel.ebp", UnitLevel.ebp, UnitLevel.ebp.__doc__, "Args:"),
        ("warmup", warmup, warmup.__doc__, "Args:"),
    ]:
        assert doc and header in doc, where
        entries = _args_entries(doc, header)
        params = [p for p in inspect.signature(fn).parameters.values() if p.name != "self"]
        assert list(entries) == [p.name for p in params], where
        for p in params:
            if p.default is not p.empty and isinstance(p.default, literal) and all(
                    isinstance(v, (int, float)) for v in (
                        p.default if isinstance(p.default, tuple) else ())):
                assert f"default {_shown(p.default)}" in entries[p.name], (where, p.name)
