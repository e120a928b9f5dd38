"""Build step: turn the package's Python sources into a C++ table.

Each module is compiled to bytecode by the interpreter the library is built
for and stored together with its source text, so the library can serve
code, tracebacks and ``inspect.getsource`` without any file on disk.

Usage: python embed.py SOURCE_ROOT OUTPUT_CPP
"""

import importlib.util
import marshal
import os
import sys
from pathlib import Path

_PACKAGE = "qelvo_sae"


def _module_name(relative: Path) -> tuple[str, bool]:
    parts = list(relative.with_suffix("").parts)
    is_package = parts[-1] == "__init__"
    if is_package:
        parts.pop()
    return ".".join(parts), is_package


def _byte_array(name: str, data: bytes) -> str:
    # A trailing zero keeps every array non-empty (empty modules exist);
    # the stored length leaves it out.
    payload = data + b"\0"
    rows = [
        ", ".join(str(b) for b in payload[i : i + 24])
        for i in range(0, len(payload), 24)
    ]
    body = ",\n    ".join(rows)
    return f"const unsigned char {name}[] = {{\n    {body}\n}};\n"


def _c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(source_root: str, output: str) -> None:
    root = Path(source_root)
    files = sorted((root / _PACKAGE).rglob("*.py"))
    if not files:
        raise SystemExit(f"no Python sources under {root / _PACKAGE}")
    arrays = []
    entries = []
    for index, path in enumerate(files):
        relative = path.relative_to(root)
        name, is_package = _module_name(relative)
        source = path.read_bytes()
        source.decode("utf-8")  # fail the build on a file that is not UTF-8
        inner_path = os.sep.join(relative.parts)
        code = compile(source, inner_path, "exec", dont_inherit=True, optimize=0)
        arrays.append(_byte_array(f"code_{index}", marshal.dumps(code)))
        arrays.append(_byte_array(f"source_{index}", source))
        entries.append(
            f"    {{{_c_string(name)}, {'true' if is_package else 'false'}, "
            f"{_c_string(inner_path)}, code_{index}, sizeof code_{index} - 1, "
            f"source_{index}, sizeof source_{index} - 1}},"
        )
    magic = int.from_bytes(importlib.util.MAGIC_NUMBER, "little")
    text = (
        "// Generated at build time from the package sources; do not edit.\n"
        '#include "embedded.hpp"\n\n'
        "namespace qelvo_sae_frame {\nnamespace {\n\n"
        + "\n".join(arrays)
        + "\n}  // namespace\n\n"
        + "const EmbeddedModule kModules[] = {\n"
        + "\n".join(entries)
        + "\n};\n\n"
        + f"const std::size_t kModuleCount = {len(entries)};\n"
        + f"const long kMagicNumber = {magic}L;\n\n"
        + "}  // namespace qelvo_sae_frame\n"
    )
    out = Path(output)
    # Rewrite only on change so an unchanged tree does not recompile.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
