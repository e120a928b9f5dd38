"""Model terms: plain, categorical and random-effect."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Feature:
    """A covariate taken as it stands from column `name`."""

    name: str


@dataclass(frozen=True)
class Cat:
    """A categorical covariate on column `name`, coded against level `ref`.

    With `ref` None the smallest observed level is the reference.
    """

    name: str
    ref: Any = None


@dataclass(frozen=True)
class RE:
    """A random-effect grouping term on column `name`."""

    name: str
