import io

import pytest
from rich import box
from rich.console import Console, Group
from rich.panel import Panel
from rich.table import Table
from rich.text import Text

import qelvo.ui.printing
from qelvo_sae.core.containers import FixedEffect, RandomEffect, SAEStats


def render(obj, width=100):
    buf = io.StringIO()
    Console(file=buf, width=width, color_system=None, force_terminal=False).print(obj)
    return [line.strip("│ ").rstrip() for line in buf.getvalue().splitlines()]


@pytest.fixture
def captured_panel(monkeypatch):
    """Replace the sibling's make_panel to see exactly what the hook passes."""
    calls = []

    def fake_make_panel(renderables, **kwargs):
        calls.append((renderables, kwargs))
        return "PANEL"

    monkeypatch.setattr(qelvo.ui.printing, "make_panel", fake_make_panel)
    return calls


def content_of(results, captured_panel):
    out = list(results.__rich_console__(None, None))
    assert out == ["PANEL"]
    (renderables, kwargs) = captured_panel[-1]
    assert isinstance(renderables, list) and len(renderables) == 1
    group = renderables[0]
    assert isinstance(group, Group)
    return group.renderables, kwargs


def test_rendered_panel_text(make_results):
    lines = render(make_results(model_type="BHF", level="Unit Level"))
    title = lines[0]
    assert "SAE: BHF - Unit Level" in title and title.startswith("╭")
    body = [line for line in lines[1:-1]]
    assert body[0].split() == ["Method", "REML", "Log", "Likelihood", "-123.4560"]
    assert body[1].split() == ["No.", "Areas", "30", "AIC", "250.9000"]
    assert body[2].split() == ["No.", "Obs", "100", "BIC", "260.1250"]
    assert body[3].split() == ["ICC", "0.2000", "KIC", "255.5000"]
    header = next(line for line in body if line.startswith("Term"))
    assert " ".join(header.split()) == "Term Estimate Std.Err z p-value [0.025 0.975]"
    assert "  ".join(header.split()) == "Term  Estimate  Std.Err  z  p-value  [0.025  0.975]"
    rows = {line.split()[0]: line.split() for line in body if line.split()[:1] in (["Intercept"], ["x1"])}
    # p-value of 1.23e-05 shows with four decimals in the panel.
    assert rows["Intercept"] == ["Intercept", "1.2346", "0.1000", "12.35", "0.0000", "1.0400", "1.4300"]
    assert rows["x1"] == ["x1", "0.5000", "0.3000", "1.60", "0.2000", "-0.0900", "1.0900"]
    assert body[-1] == "Random Effects: Area (Normal) Sigma: 0.5000  Sigma²: 0.2500"
    # Predictions are left out of the panel.
    assert not any("income" in line for line in lines)


def test_stats_render_stored_values_as_text(make_results):
    stats = SAEStats("ML", 100.0, 30, 0.5, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    lines = render(make_results(stats=stats))
    assert lines[1].split()[:2] == ["Method", "ML"]
    assert lines[3].split()[:3] == ["No.", "Obs", "100.0"]


def test_p_value_highlight(make_results, captured_panel):
    fes = [
        FixedEffect(f"x{i}", 1.0, 0.1, 1.0, p, 0.0, 2.0)
        for i, p in enumerate([0.0499, 0.05, 0.2, float("nan")])
    ]
    parts, _ = content_of(make_results(fixed_effects=fes), captured_panel)
    table = parts[2]
    p_cells = list(table.columns[4]._cells)
    assert [c.plain for c in p_cells] == ["0.0499", "0.0500", "0.2000", "nan"]
    assert [c.style for c in p_cells] == ["bold red", "", "", ""]


def test_hook_structure_and_make_panel_call(make_results, captured_panel):
    res = make_results(model_type="BHF", level="Unit Level")
    parts, kwargs = content_of(res, captured_panel)
    assert kwargs == {"title": "SAE: [bold]BHF[/bold] - Unit Level", "obj": res, "kind": "estimate"}

    grid, blank1, table, blank2, re_text = parts
    assert isinstance(grid, Table) and grid.box is None and not grid.show_header
    assert [c.style for c in grid.columns] == ["bold", "", "bold", ""]
    assert [c.justify for c in grid.columns] == ["left", "right", "left", "right"]
    assert [list(c._cells) for c in grid.columns] == [
        ["Method", "No. Areas", "No. Obs", "ICC"],
        ["REML", "30", "100", "0.2000"],
        ["Log Likelihood", "AIC", "BIC", "KIC"],
        ["-123.4560", "250.9000", "260.1250", "255.5000"],
    ]
    assert isinstance(blank1, Text) and blank1.plain == "" and blank2.plain == ""

    assert table.box is box.SIMPLE_HEAVY and table.header_style == "bold"
    assert [c.header for c in table.columns] == [
        "Term", "Estimate", "Std.Err", "z", "p-value", "[0.025", "0.975]",
    ]
    assert [c.justify for c in table.columns] == ["left"] + ["right"] * 6

    assert re_text.plain == "Random Effects: Area (Normal) Sigma: 0.5000  Sigma²: 0.2500"
    styled = {re_text.plain[s.start:s.end]: str(s.style) for s in re_text.spans}
    assert styled == {"Random Effects: ": "bold", "Sigma: ": "italic", "Sigma²: ": "italic"}


def test_list_term_and_empty_fixed_effects(make_results, captured_panel):
    res = make_results(fixed_effects=[], random_effects=RandomEffect(["a", "b"], "Normal", 0.5, 0.1))
    parts, _ = content_of(res, captured_panel)
    assert parts[2].row_count == 0
    assert parts[4].plain.startswith("Random Effects: ['a', 'b'] (Normal) ")


def test_each_rendering_rebuilds_and_uses_real_panel(make_results):
    res = make_results()
    first = list(res.__rich_console__(None, None))
    second = list(res.__rich_console__(None, None))
    assert len(first) == 1 and isinstance(first[0], Panel)
    assert first[0] is not second[0]
    assert first[0].title == "SAE: [bold]Fay-Herriot[/bold] - Area Level"


def test_data_errors_surface_before_the_sibling_import(make_results, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "qelvo.ui.printing", None)
    with pytest.raises(ImportError):
        list(make_results().__rich_console__(None, None))
    bad = make_results(fixed_effects=[FixedEffect("x", 1.0, 0.1, 1.0, None, 0.0, 1.0)])
    with pytest.raises(TypeError):
        list(bad.__rich_console__(None, None))
