from __future__ import annotations

from collections import namedtuple
from typing import Any, Literal

import msgspec
import numpy as np
import polars as pl
from rich import box
from rich.console import Group
from rich.table import Table
from rich.text import Text

Number = int | float


OptimizationResult = namedtuple(
    "OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"]
)


def _optimization_result_str(self):
    return (
        f"OptimizationResult(success={self.success}, fun={self.fun}, "
        f"message={self.message!r})"
    )


# Only the text form changes; repr() keeps the named tuple's own form.
OptimizationResult.__str__ = _optimization_result_str


class FixedEffect(msgspec.Struct, frozen=True):
    """A single row in the fixed effects table."""

    term: str
    est: Number
    se: Number
    t_score: Number
    p_value: Number
    lci: Number
    uci: Number

    def __str__(self) -> str:
        return (
            f"FixedEffect(term={self.term!r}, est={self.est:.4f}, "
            f"se={self.se:.4f}, z={self.t_score:.2f}, p={self.p_value:.4g})"
        )


class RandomEffect(msgspec.Struct, frozen=True):
    """A single row in the random effects table."""

    term: str | list[str]
    dist: str
    est: Number
    se: Number

    def __str__(self) -> str:
        term = ", ".join(self.term) if isinstance(self.term, list) else self.term
        return f"RandomEffect(term={term!r}, dist={self.dist}, sigma={self.est:.4f})"


class SAEStats(msgspec.Struct, frozen=True):
    """Model-level statistics."""

    method: str
    n_obs: int
    n_areas: int
    sigma_u: Number
    sigma_e: Number
    log_likelihood: Number
    aic: Number
    bic: Number
    kic: Number
    icc: Number

    def __str__(self) -> str:
        return (
            f"SAEStats(method={self.method}, n_areas={self.n_areas}, "
            f"n_obs={self.n_obs}, sigma_u={self.sigma_u:.4f}, "
            f"icc={self.icc:.4f}, logLik={self.log_likelihood:.4f})"
        )


class SAEPred(msgspec.Struct, frozen=True):
    area: Any
    pred: Number
    mse: Number
    cv: Number
    lci: Number
    uci: Number
    indicator: str = "mean"

    def __str__(self) -> str:
        return (
            f"SAEPred(area={self.area!r}, pred={self.pred:.4f}, "
            f"mse={self.mse:.4f}, cv={self.cv:.4f})"
        )

    def to_dict(self) -> dict[str, object]:
        return {name: getattr(self, name) for name in self.__struct_fields__}


def enc_hook(obj: Any) -> Any:
    if isinstance(obj, (np.float32, np.float64)):
        return float(obj)
    if isinstance(obj, (np.int32, np.int64)):
        return int(obj)
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    if isinstance(obj, pl.DataType):
        return str(obj)
    raise TypeError(f"Encoding objects of type {type(obj)} is unsupported")


def _checked_print_width(width: int | None, label: str) -> int | None:
    # Validation shared by the per-container and the class-wide setter; it
    # raises before anything is stored, so a refused width changes nothing.
    if width is None:
        return None
    try:
        w = int(width)
    except Exception as e:
        raise TypeError(f"{label} must be int or None; got {width!r}") from e
    if w <= 20:
        raise ValueError(f"{label} must be > 20 characters.")
    return w


class _ResultsMeta(msgspec.StructMeta):
    # `PRINT_WIDTH` is a declared field of every container, so on the class
    # itself the name is taken by the field's slot descriptor. Assigning the
    # class-wide width there would replace that descriptor and break the field
    # on every instance. The class-wide width therefore lives in a separate
    # class attribute, reached under the public name through this property,
    # which takes precedence over the class dictionary for lookups on the
    # class, while instances keep reading and writing their own field.
    @property
    def PRINT_WIDTH(cls) -> int | None:
        return getattr(cls, "_class_print_width", None)

    @PRINT_WIDTH.setter
    def PRINT_WIDTH(cls, width: int | None) -> None:
        type.__setattr__(cls, "_class_print_width", width)


class SAEResults(msgspec.Struct, metaclass=_ResultsMeta):
    """Container for Small Area Estimation results."""

    level: Literal["Area Level", "Unit Level"]
    y: str
    model_type: str
    stats: SAEStats
    fixed_effects: list[FixedEffect]
    random_effects: RandomEffect
    prediction: list[SAEPred]
    _print_width: int | None = None
    PRINT_WIDTH: int | None = None
    _area_dtype: Any = None

    def to_dict(self) -> dict[str, Any]:
        data = msgspec.to_builtins(self, enc_hook=enc_hook)
        data.pop("_print_width", None)
        data.pop("PRINT_WIDTH", None)
        data.pop("_area_dtype", None)
        return data

    def to_polars(
        self, component: Literal["fixed", "random", "predictions"] = "fixed"
    ) -> pl.DataFrame:
        """Export one component of the results as a polars DataFrame.

        component: "fixed" for the fixed effects (the default), "predictions"
        for the small area estimates, "random" for the variance components.
        """
        if component == "fixed":
            return pl.DataFrame(msgspec.to_builtins(self.fixed_effects, enc_hook=enc_hook))
        if component == "predictions":
            df = pl.DataFrame(msgspec.to_builtins(self.prediction, enc_hook=enc_hook))
            dtype = self._area_dtype
            if dtype is not None:
                if dtype.is_temporal() or dtype == pl.Binary:
                    # The builtin form writes these labels as text (ISO dates,
                    # base64 for bytes), which a cast cannot read back: rebuild
                    # the column from the records' own values instead.
                    area = pl.Series("area", [p.area for p in self.prediction], dtype=dtype)
                    df = df.with_columns(area)
                else:
                    df = df.with_columns(pl.col("area").cast(dtype))
            return df
        if component == "random":
            return pl.DataFrame([msgspec.to_builtins(self.random_effects, enc_hook=enc_hook)])
        valid = ["fixed", "predictions", "random"]
        raise ValueError(f"Invalid component '{component}'. Expected one of {valid}.")

    def set_print_width(self, width: int | None) -> SAEResults:
        self._print_width = _checked_print_width(width, "print width")
        return self

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        cls.PRINT_WIDTH = _checked_print_width(width, "class print width")
        return None

    def __str__(self) -> str:
        try:
            from qelvo.ui.printing import render_rich_to_str, resolve_width

            w = resolve_width(self)
            return render_rich_to_str(self, width=w)
        except Exception:
            return repr(self)

    def __rich_console__(self, console, options):
        st = self.stats
        stats_rows = [
            ["Method", st.method, "Log Likelihood", f"{st.log_likelihood:.4f}"],
            ["No. Areas", str(st.n_areas), "AIC", f"{st.aic:.4f}"],
            ["No. Obs", str(st.n_obs), "BIC", f"{st.bic:.4f}"],
            ["ICC", f"{st.icc:.4f}", "KIC", f"{st.kic:.4f}"],
        ]
        stats_grid = Table.grid(padding=(0, 2))
        stats_grid.add_column(style="bold")
        stats_grid.add_column(justify="right")
        stats_grid.add_column(style="bold")
        stats_grid.add_column(justify="right")
        for row in stats_rows:
            stats_grid.add_row(*row)

        fe_table = Table(
            show_header=True,
            header_style="bold",
            box=box.SIMPLE_HEAVY,
            show_edge=True,
            show_lines=False,
            pad_edge=False,
            expand=False,
        )
        fe_table.add_column("Term", justify="left")
        for header in ("Estimate", "Std.Err", "z", "p-value", "[0.025", "0.975]"):
            fe_table.add_column(header, justify="right")
        for fe in self.fixed_effects:
            p_style = "bold red" if fe.p_value < 0.05 else ""
            fe_table.add_row(
                fe.term,
                f"{fe.est:.4f}",
                f"{fe.se:.4f}",
                f"{fe.t_score:.2f}",
                Text(f"{fe.p_value:.4f}", style=p_style),
                f"{fe.lci:.4f}",
                f"{fe.uci:.4f}",
            )

        re = self.random_effects
        re_text = Text.assemble(
            ("Random Effects: ", "bold"),
            f"{re.term} ({re.dist}) ",
            ("Sigma: ", "italic"),
            f"{re.est:.4f}  ",
            ("Sigma\u00b2: ", "italic"),
            f"{re.est ** 2:.4f}",
        )

        content = Group(stats_grid, Text(), fe_table, Text(), re_text)
        title = f"SAE: [bold]{self.model_type}[/bold] - {self.level}"

        from qelvo.ui.printing import make_panel

        yield make_panel([content], title=title, obj=self, kind="estimate")
