import pickle

import numpy as np
import pytest
from rich.panel import Panel
from rich.text import Text

import qelvo
from qelvo.core.terms import RE, Cat, Feature
from qelvo.errors.model_errors import ModelError
from qelvo.ui.printing import make_panel, render_rich_to_str, resolve_width


def test_root_names_and_terms():
    assert qelvo.RE is RE and qelvo.Feature is Feature and qelvo.ModelError is ModelError
    assert Cat("region").ref is None and Cat("region", ref="N").ref == "N"
    assert Feature("x").name == "x" and RE("area").name == "area"
    assert [(m.name, str(m)) for m in qelvo.PopParam] == [
        ("MEAN", "Mean"), ("TOTAL", "Total"), ("PROP", "Proportion"),
        ("RATIO", "Ratio"), ("MEDIAN", "Median"),
    ]
    assert isinstance(np.random.default_rng(0), qelvo.RandomState)


def test_model_error_text_and_attributes():
    err = ModelError(title="Missing columns", detail="y, v", code="MISSING_COLUMN")
    assert (err.title, err.detail, err.code) == ("Missing columns", "y, v", "MISSING_COLUMN")
    assert str(err) == "Missing columns: y, v [MISSING_COLUMN]"
    assert str(ModelError(title="Empty dataset", detail="no rows")) == "Empty dataset: no rows"
    again = pickle.loads(pickle.dumps(err))
    assert (again.title, again.detail, again.code, str(again)) == (
        err.title, err.detail, err.code, str(err),
    )


def test_seed_from_random_state():
    import jax

    assert qelvo.seed_from_random_state(0) == 0
    assert qelvo.seed_from_random_state(2**63 - 1) == 2**63 - 1
    for make in (np.random.default_rng, np.random.RandomState):
        state = make(123)
        seed = qelvo.seed_from_random_state(state)
        assert isinstance(seed, int) and seed >= 0
        # The caller's object is not advanced, so the seed repeats.
        assert qelvo.seed_from_random_state(state) == seed
        assert qelvo.seed_from_random_state(make(123)) == seed
        assert qelvo.seed_from_random_state(make(124)) != seed
        jax.random.PRNGKey(seed)
    rng = np.random.default_rng(5)
    qelvo.seed_from_random_state(rng)
    assert rng.random() == np.random.default_rng(5).random()


@pytest.mark.parametrize(
    "bad, error",
    [(True, TypeError), (-1, ValueError), (2**63, ValueError), (1.0, TypeError),
     (None, TypeError), ("1", TypeError), (np.int64(3), TypeError)],
)
def test_seed_refuses_other_values(bad, error):
    with pytest.raises(error):
        qelvo.seed_from_random_state(bad)


class Sized:
    PRINT_WIDTH = None

    def __init__(self, own=None):
        self._print_width = own


def test_resolve_width_order(monkeypatch):
    import os
    import shutil

    monkeypatch.setattr(shutil, "get_terminal_size", lambda *a, **k: os.terminal_size((77, 24)))
    assert resolve_width(Sized()) == 77
    monkeypatch.setattr(Sized, "PRINT_WIDTH", 90)
    assert resolve_width(Sized()) == 90
    assert resolve_width(Sized(own=40)) == 40
    assert resolve_width(object()) == 77


def test_render_and_panel():
    text = render_rich_to_str(Text("hello", style="bold red"), width=30)
    assert text == "hello\n" and "\x1b" not in text

    obj = Sized(own=40)
    panel = make_panel([Text("a"), Text("b")], title="T: [bold]x[/bold]", obj=obj, kind="estimate")
    assert isinstance(panel, Panel) and panel.width == 40
    lines = render_rich_to_str(panel, width=80).splitlines()
    assert len(lines) == 4 and all(len(line) == 40 for line in lines)
    assert "T: x" in lines[0] and lines[1].startswith("│ a") and lines[2].startswith("│ b")
