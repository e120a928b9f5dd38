"""The compiled library: one shared object that serves the whole package."""

import importlib.machinery
import importlib.util
import inspect
import os
import subprocess
import sys
import textwrap
import traceback
import tracemalloc
from pathlib import Path

import pytest

import qelvo_sae

LIBRARY = Path(qelvo_sae.__file__)


def importer():
    return qelvo_sae.__spec__.loader


def test_package_is_one_shared_library_without_python_files():
    assert LIBRARY.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    installed = [p for p in LIBRARY.parent.rglob("*") if "__pycache__" not in p.parts]
    assert installed == [LIBRARY]


def test_submodules_are_served_from_the_library():
    import qelvo_sae.core
    import qelvo_sae.core.options as options

    finder = importer()
    assert sys.meta_path[0] is finder
    assert options.__loader__ is finder and options.__spec__.loader is finder
    assert options.__file__ == os.path.join(str(LIBRARY), "qelvo_sae", "core", "options.py")
    assert options.__spec__.origin == options.__file__
    assert qelvo_sae.core.__path__ == [os.path.join(str(LIBRARY), "qelvo_sae", "core")]
    assert qelvo_sae.core.__file__.endswith(os.path.join("qelvo_sae", "core", "__init__.py"))
    assert not hasattr(options, "__path__")
    assert finder.is_package("qelvo_sae.core") is True
    assert finder.is_package("qelvo_sae.core.options") is False
    assert inspect.getsource(options.normalize).startswith("def normalize(")


def test_only_package_names_are_answered():
    finder = importer()
    for name in ("json", "qelvo", "qelvo_sae_other", "qelvo_sae.no_such_module"):
        assert finder.find_spec(name, None) is None
    with pytest.raises(ImportError) as caught:
        finder.get_code("qelvo_sae.no_such_module")
    assert caught.value.name == "qelvo_sae.no_such_module"
    with pytest.raises(ModuleNotFoundError):
        import qelvo_sae.no_such_module  # noqa: F401
    import json

    assert json.__spec__.loader is not importer()


def test_source_text_matches_code_and_filenames_point_into_the_library():
    finder = importer()
    code = finder.get_code("qelvo_sae.core.options")
    source = finder.get_source("qelvo_sae.core.options")
    assert compile(source, "x", "exec").co_names == code.co_names
    expected = os.path.join(str(LIBRARY), "qelvo_sae", "core", "options.py")
    nested = [c for c in code.co_consts if inspect.iscode(c)]
    assert code.co_filename == expected
    assert nested and all(c.co_filename == expected for c in nested)


def test_traceback_shows_source_lines_of_embedded_modules():
    from qelvo_sae.core import options

    try:
        options.normalize("nope", options.METHOD, "method")
    except ValueError as error:
        text = "".join(traceback.format_exception(error))
    else:
        pytest.fail("normalize accepted an unknown value")
    assert os.path.join("qelvo_sae", "core", "options.py") in text
    assert "raise ValueError(" in text

    try:
        qelvo_sae.not_a_name
    except AttributeError as error:
        text = "".join(traceback.format_exception(error))
    assert 'raise AttributeError(f"module {__name__!r} has no attribute {name!r}")' in text


def test_importer_calls_do_not_leak():
    finder = importer()
    name = "qelvo_sae.core.options"

    def exercise():
        finder.find_spec(name, None)
        finder.get_code(name)
        finder.get_source(name)
        finder.is_package(name)
        try:
            finder.get_code("qelvo_sae.missing")
        except ImportError:
            pass

    for _ in range(20):
        exercise()
    refs = sys.getrefcount(name), sys.getrefcount(finder)
    tracemalloc.start()
    try:
        exercise()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(500):
            exercise()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert (sys.getrefcount(name), sys.getrefcount(finder)) == refs
    # One leaked code object per call would be megabytes here.
    assert grown < 200_000


def run(*args: str, code: str | None = None) -> subprocess.CompletedProcess:
    command = [sys.executable, *(("-c", textwrap.dedent(code)) if code else ()), *args]
    return subprocess.run(command, capture_output=True, text=True)


WELCOME = (
    "Welcome to qelvo-sae!\n"
    "This is the Small Area Estimation package.\n"
    "Use `python -m qelvo_sae --version` for version info.\n"
)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), WELCOME),
        (("--version",), "qelvo-sae version 0.4.1\n"),
        (("--version", "extra"), "qelvo-sae version 0.4.1\n"),
        (("-V",), WELCOME),
        (("--VERSION",), WELCOME),
    ],
)
def test_command_line(args, expected):
    done = run("-m", "qelvo_sae", *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected


def test_version_falls_back_to_the_package_without_metadata():
    code = """
        import importlib.metadata, runpy, sys

        def missing(name):
            raise importlib.metadata.PackageNotFoundError(name)

        importlib.metadata.version = missing
        sys.argv = ["qelvo_sae", "--version"]
        runpy.run_module("qelvo_sae", run_name="__main__", alter_sys=True)
    """
    done = run(code=code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "qelvo-sae version 0.4.1\n"


def test_main_module_defines_main_without_running_it(capsys):
    import qelvo_sae.__main__ as cli

    assert callable(cli.main)
    assert capsys.readouterr().out == ""


def test_failed_root_body_leaves_no_importer_and_can_be_retried(tmp_path):
    # Break the body itself (not the guarded cache step) through os.environ.
    code = """
        import os, sys
        real = os.environ
        class Broken(dict):
            def setdefault(self, *a):
                raise RuntimeError("environment is read-only")
        os.environ = Broken(real)
        try:
            import qelvo_sae
        except RuntimeError as error:
            print("failed:", error)
        assert "qelvo_sae" not in sys.modules
        assert not any(type(f).__name__ == "EmbeddedImporter" for f in sys.meta_path)
        os.environ = real
        import qelvo_sae
        assert sum(type(f).__name__ == "EmbeddedImporter" for f in sys.meta_path) == 1
        print("retried:", qelvo_sae.__version__)
    """
    done = run(code=code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "failed: environment is read-only\nretried: 0.4.1\n"
