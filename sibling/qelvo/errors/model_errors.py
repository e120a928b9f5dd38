"""Errors raised for problems with the data or the model setup."""

from __future__ import annotations


class ModelError(Exception):
    """A data or model problem, described by a short title and a detail.

    `code` is an optional machine-readable tag such as "MISSING_COLUMN".
    """

    def __init__(self, *, title: str, detail: str, code: str | None = None) -> None:
        self.title = title
        self.detail = detail
        self.code = code
        super().__init__(self._compose())

    def _compose(self) -> str:
        text = f"{self.title}: {self.detail}"
        if self.code:
            text += f" [{self.code}]"
        return text

    def __str__(self) -> str:
        return self._compose()

    def __reduce__(self):
        # The keyword-only constructor cannot be rebuilt from `args`, which the
        # default pickling of exceptions relies on.
        return (_rebuild_model_error, (self.title, self.detail, self.code))


def _rebuild_model_error(title: str, detail: str, code: str | None) -> ModelError:
    return ModelError(title=title, detail=detail, code=code)
