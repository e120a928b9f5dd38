"""Rendering helpers shared by the result objects of qelvo and its siblings."""

from __future__ import annotations

import io
import shutil
from collections.abc import Iterable
from typing import Any

from rich.console import Console, Group, RenderableType
from rich.panel import Panel


def _as_width(value: Any) -> int | None:
    # Only a real positive integer counts; class-level slot descriptors,
    # booleans and other stray values are ignored.
    if isinstance(value, int) and not isinstance(value, bool) and value > 0:
        return value
    return None


def resolve_width(obj: Any) -> int:
    """Width to render `obj` at.

    The object's own `_print_width` wins, then the class-wide `PRINT_WIDTH`
    of its type, then the width of the terminal.
    """
    width = _as_width(getattr(obj, "_print_width", None))
    if width is None:
        width = _as_width(getattr(type(obj), "PRINT_WIDTH", None))
    if width is None:
        width = shutil.get_terminal_size().columns
    return width


def render_rich_to_str(obj: Any, width: int | None = None) -> str:
    """Render `obj` with a rich console into plain text, without colour codes."""
    buffer = io.StringIO()
    console = Console(
        file=buffer,
        width=width,
        color_system=None,
        force_terminal=False,
        no_color=True,
        legacy_windows=False,
    )
    console.print(obj)
    return buffer.getvalue()


def make_panel(
    renderables: Iterable[RenderableType],
    *,
    title: str,
    obj: Any = None,
    kind: str | None = None,
) -> Panel:
    """Frame `renderables` in a titled panel sized for `obj`.

    `title` may hold rich markup. `kind` names the sort of output; every kind
    is framed alike here.
    """
    width = resolve_width(obj) if obj is not None else None
    return Panel(Group(*renderables), title=title, width=width)
