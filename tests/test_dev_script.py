"""scripts/dev's setup against a stand-in environment.

The stand-in's `bin/python` runs the setup's own checks (the source digest,
what the environment lacks) in this interpreter, on nothing but the
packages described under its `lib/`, and logs every other call (pip, pytest,
the main job) in place of running it, so that a call shows what the script
would install and run without a package index or a C++ build.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import packaging
import pytest

_SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "dev"
_ROOT = _SCRIPT.parents[1]

_PYTHON = """#!/usr/bin/env bash
venv=$(cd "$(dirname "$0")/.." && pwd)
case "$1" in
    - | -c) PYTHONPATH="$venv/lib" exec {real} -S "$@" ;;
esac
echo "$PWD $*" >>"$venv/calls"
[ "$1 $2" = "-m pip" ] || exit 0
# Two pip calls at once in one environment leave a mark.
if [ -e "$venv/busy" ]; then echo overlap >>"$venv/calls"; fi
touch "$venv/busy"
sleep "${{FAKE_SECONDS:-0}}"
rm -f "$venv/busy"
exit "${{FAKE_STATUS:-0}}"
"""

# name: (version, requirements); what a built environment holds. sphinx is
# asked for only under an extra nobody asks for, so it is never installed.
_BUILT = {
    "qelvo-sae": ("0.4.1", ["polars>=1.0", 'pytest>=8.0; extra == "test"', 'sphinx; extra == "docs"']),
    "qelvo": ("0.0.0+standin", ["rich"]),
    "polars": ("2.0", ["polars-runtime==2.0"]),
    "polars-runtime": ("2.0", []),
    "pytest": ("8.1", []),
    "rich": ("13.0", []),
}


def install(venv: Path, name: str, version: str, requires: list[str]) -> None:
    info = venv / "lib" / f"{name.replace('-', '_')}-{version}.dist-info"
    info.mkdir(parents=True)
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    lines += [f"Requires-Dist: {requirement}" for requirement in requires]
    (info / "METADATA").write_text("\n".join(lines) + "\n")
    if name in ("qelvo", "qelvo-sae"):
        (venv / "lib" / name.replace("-", "_")).mkdir()
        (venv / "lib" / name.replace("-", "_") / "__init__.py").write_text("")


def uninstall(venv: Path, name: str) -> None:
    for path in (venv / "lib").glob(f"{name.replace('-', '_')}-*.dist-info"):
        shutil.rmtree(path)
    shutil.rmtree(venv / "lib" / name.replace("-", "_"), ignore_errors=True)


def make_venv(venv: Path) -> Path:
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(_PYTHON.format(real=sys.executable))
    (venv / "bin" / "python").chmod(0o755)
    (venv / "lib").mkdir()
    (venv / "lib" / "packaging").symlink_to(Path(packaging.__file__).parent)
    for name, (version, requires) in _BUILT.items():
        install(venv, name, version, requires)
    return venv


def dev(venv, *args, cwd=_ROOT, **env_overrides) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("QELVO_SAE_VENV", "PIP_NO_INDEX")}
    env["QELVO_SAE_VENV"] = str(venv)
    env.update(env_overrides)
    return subprocess.run(
        ["bash", str(_SCRIPT), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60
    )


def calls(venv: Path) -> list[str]:
    log = venv / "calls"
    lines = log.read_text().splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    return lines


_PIP = "-m pip --disable-pip-version-check -q install"
_BUILD = f"{_ROOT} {_PIP} --no-build-isolation {_ROOT}[test]"
_SIBLING = f"{_ROOT} {_PIP} {_ROOT}/sibling"
_TESTS = f"{_ROOT} -m pytest -n auto --dist loadfile"


@pytest.fixture
def built(tmp_path):
    """A stand-in environment after its first setup, its log emptied."""
    venv = make_venv(tmp_path / "venv")
    first = dev(venv, "test")
    assert first.returncode == 0, first.stderr
    assert _BUILD in calls(venv)
    return venv


def test_a_built_environment_installs_nothing_and_tests_run_where_the_caller_points(built):
    for args, pytest_args in [
        ((), ""),
        (("-q",), " -q"),
        (("tests/core", "-q"), " tests/core -q"),
        (("tests/core/test_x.py::test_y",), " tests/core/test_x.py::test_y"),
    ]:
        result = dev(built, "test", *args)
        assert result.returncode == 0, result.stderr
        assert calls(built) == [_TESTS + pytest_args]
    assert dev(built, "run").returncode == 0
    assert calls(built) == [f"{_ROOT} examples/main_job.py"]


@pytest.mark.parametrize(
    "change, installs",
    [
        (lambda venv: uninstall(venv, "polars"), [f"{_ROOT} {_PIP} polars>=1.0"]),
        (lambda venv: uninstall(venv, "pytest"), [f"{_ROOT} {_PIP} pytest>=8.0"]),
        (lambda venv: uninstall(venv, "polars-runtime"), [f"{_ROOT} {_PIP} polars-runtime==2.0"]),
        (lambda venv: uninstall(venv, "rich"), [f"{_ROOT} {_PIP} rich"]),
        (
            lambda venv: (uninstall(venv, "polars"), uninstall(venv, "pytest")),
            [f"{_ROOT} {_PIP} polars>=1.0 pytest>=8.0"],
        ),
        (
            lambda venv: (uninstall(venv, "polars"), install(venv, "polars", "0.20", [])),
            [f"{_ROOT} {_PIP} polars>=1.0"],
        ),
        # Without a build that imports, only a full setup will do.
        (
            lambda venv: uninstall(venv, "qelvo-sae"),
            [f"{_ROOT} {_PIP} scikit-build-core>=0.10 cmake>=3.21 ninja", _BUILD],
        ),
        (
            lambda venv: uninstall(venv, "qelvo"),
            [f"{_ROOT} {_PIP} scikit-build-core>=0.10 cmake>=3.21 ninja", _SIBLING, _BUILD],
        ),
    ],
    ids=["runtime", "test-extra", "transitive", "sibling's", "two", "too-old", "package", "sibling"],
)
def test_a_package_gone_missing_is_installed_again(built, change, installs):
    change(built)
    result = dev(built, "test")
    assert result.returncode == 0, result.stderr
    assert calls(built) == installs + [_TESTS]


def test_a_relative_environment_folder_is_the_callers(tmp_path):
    venv = make_venv(tmp_path / "relvenv")
    result = dev("relvenv", "test", "-q", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert calls(venv)[-1] == _TESTS + " -q"


@pytest.mark.parametrize(
    "no_index, offline",
    [(None, False), ("0", False), ("off", False), ("1", True), ("yes", True)],
)
def test_a_failed_setup_speaks_of_the_package_index_only_without_one(tmp_path, no_index, offline):
    venv = make_venv(tmp_path / "venv")
    env = {"FAKE_STATUS": "1"} | ({} if no_index is None else {"PIP_NO_INDEX": no_index})
    result = dev(venv, "test", **env)
    assert result.returncode == 1
    assert "setup failed while installing the build tools (scikit-build-core, CMake, Ninja) (pip exited 1)" in result.stderr
    assert ("PIP_NO_INDEX is set" in result.stderr) is offline
    assert ("without a package index" in result.stderr) is offline


@pytest.mark.skipif(shutil.which("flock") is None, reason="setups take turns through flock(1)")
def test_two_setups_at_once_take_turns(tmp_path):
    venv = make_venv(tmp_path / "venv")
    env = {k: v for k, v in os.environ.items() if k != "PIP_NO_INDEX"}
    env |= {"QELVO_SAE_VENV": str(venv), "FAKE_SECONDS": "0.3"}
    runs = [
        subprocess.Popen(["bash", str(_SCRIPT), "test"], cwd=_ROOT, env=env, stderr=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    for run in runs:
        assert run.wait(timeout=60) == 0, run.stderr.read()
    log = calls(venv)
    assert "overlap" not in log
    # The later setup finds the build done.
    assert log.count(_BUILD) == 1
    assert log.count(_TESTS) == 2
