"""quenrith._plot: a measurement report drawn as a PNG of a fixed size: a labelled point per row,
the source at a floor left of every loss, the budget line, the frontier joined, the winner
circled, copies over the budget along the bottom, rows of unknown quality named but not drawn,
and a clear error without matplotlib."""

import struct
import sys

import pytest

from quenrith._plot import plot_measurement

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CONFIG_MEMBERS = ("runtime", "quantization", "threads", "batch_size", "gpu_layers")


def estimate(value):
    return {"value": value, "error": value / 100}


def statistics(kld):
    return {"mean_kld": estimate(kld), "median_kld": kld / 2, "p99_kld": kld * 5,
            "same_top_percent": estimate(90.0), "ppl_ratio": estimate(1.01)}


def row(quantization, threads, tokens_per_sec, kld, *, runtime="LlamaCpp", frontier=False,
        source=False):
    """A measured row as the report's JSON has it; `kld` None: quality unknown (or the source)."""
    return {"runtime": runtime, "quantization": quantization, "threads": threads,
            "batch_size": 512, "gpu_layers": 0, "tokens_per_sec": tokens_per_sec,
            "relative_spread": 0.03, "slowest_tokens_per_sec": tokens_per_sec * 0.98,
            "fastest_tokens_per_sec": tokens_per_sec * 1.02, "latency_ms": 1000 / tokens_per_sec,
            "runs": 3, "cut_early": False, "source_file": source,
            "quality": None if kld is None else statistics(kld), "on_frontier": frontier}


def judged(quantization, standing, kld=None):
    return {"quantization": quantization, "standing": standing,
            "statistics": None if kld is None else statistics(kld), "requantized_from": None,
            "reason": "", "from_cache": False}


def report(rows, max_kld=0.05, copies=()):
    config = {member: rows[0][member] for member in CONFIG_MEMBERS}
    return {"best": {"config": config, "metrics": {"tokens_per_sec": rows[0]["tokens_per_sec"]}},
            "rows": rows, "max_kld": max_kld, "quality": list(copies), "tied_with": None}


SOURCE = row("F16", 2, 30.0, None, source=True, frontier=True)
UNKNOWN = row("Q3_K_M", 4, 44.0, None)
# Best first, as the report ranks them.
MEASURED = report(
    [row("Q4_K_M", 2, 70.0, 0.03, frontier=True),
     row("Q8_0", 2, 50.0, 0.004, frontier=True),
     row("Int8", 2, 45.0, 0.02, runtime="OnnxRuntime"),
     UNKNOWN,
     row("Q4_K_M", 1, 40.0, 0.03),
     SOURCE],
    copies=[judged("F16", "source"), judged("Q8_0", "within", 0.004),
            judged("Q4_K_M", "within", 0.03), judged("Q4_0", "over", 0.09),
            judged("Q2_K", "over", 0.4), judged("IQ1_S", "over"), judged("Q3_K_M", "unknown"),
            judged("Q6_K", "skipped")])
SOURCE_ONLY = report([SOURCE], max_kld=None)


def draw(tmp_path, measured, **options):
    return plot_measurement(measured, str(tmp_path / "plot.png"), **options)


def drawn_positions(plot, gid):
    """(x, y) of each point or vertex of the artist drawn under `gid`; None when there is none."""
    artists = plot.figure.findobj(lambda artist: artist.get_gid() == gid)
    if not artists:
        return None
    (artist,) = artists
    data = artist.get_offsets() if hasattr(artist, "get_offsets") else artist.get_xydata()
    return [tuple(float(v) for v in position) for position in data]


def texts_drawn(plot):
    texts = plot.figure.findobj(lambda artist: hasattr(artist, "get_text"))
    return {text.get_text() for text in texts}


def labels(points):
    return [point.label for point in points]


@pytest.mark.parametrize("measured, options", [
    (MEASURED, {}),
    (SOURCE_ONLY, {}),
    (MEASURED, {"title": "a title long enough to push a layout that grows the canvas " * 3}),
], ids=["every-kind-of-row", "source-only", "long-title"])
def test_the_file_is_a_png_of_800_by_500_pixels_and_nothing_else_is_written(
        tmp_path, measured, options):
    draw(tmp_path, measured, **options)

    data = (tmp_path / "plot.png").read_bytes()
    assert data[:8] == PNG_SIGNATURE
    assert struct.unpack(">II", data[16:24]) == (800, 500)  # IHDR: width, height
    assert [path.name for path in tmp_path.iterdir()] == ["plot.png"]


def test_each_row_is_labelled_by_quantisation_and_threads_and_the_runtime_only_when_not_llama_cpp(
        tmp_path):
    plot = draw(tmp_path, MEASURED)

    expected = ["Q4_K_M/2t", "Q8_0/2t", "OnnxRuntime/Int8/2t", "Q4_K_M/1t", "F16/2t (source)"]
    assert labels(plot.points) == expected
    assert set(expected) <= texts_drawn(plot)
    placed = sorted((point.kld, point.tokens_per_sec) for point in plot.points)
    assert sorted(drawn_positions(plot, "rows")) == placed


@pytest.mark.parametrize("rows, max_kld, copies, floor", [
    # A third of the smallest loss drawn, whichever kind of mark shows it.
    (MEASURED["rows"], 0.05, MEASURED["quality"], 0.004 / 3),
    ([SOURCE, row("Q4_0", 2, 60.0, 0.2)], 0.5, [judged("Q2_K", "over", 0.9)], 0.2 / 3),
    ([SOURCE], 0.05, [judged("Q4_0", "over", 0.08)], 0.05 / 3),
    # A budget tighter than every copy: the source, which loses nothing, stays within it.
    ([SOURCE, row("Q8_0", 2, 50.0, 0.004)], 0.001, [], 0.001 / 3),
    # No loss anywhere to scale from.
    ([SOURCE, UNKNOWN], None, [], 1e-4),
], ids=["smallest-row", "smallest-row-with-cross", "only-a-cross", "budget-below-rows", "no-loss"])
def test_the_source_stands_at_a_floor_left_of_everything_else(tmp_path, rows, max_kld, copies,
                                                              floor):
    plot = draw(tmp_path, report(rows, max_kld, copies))

    (source,) = [point for point in plot.points if point.label.endswith("(source)")]
    assert source.kld == pytest.approx(floor)
    others = [p.kld for p in plot.points + plot.over_budget if p is not source]
    assert all(source.kld < kld for kld in others + [plot.budget or float("inf")])
    assert (source.kld, source.tokens_per_sec) in drawn_positions(plot, "rows")


def test_a_copy_that_lost_nothing_measurable_stands_at_the_floor_instead_of_vanishing(tmp_path):
    # llama-perplexity can print a mean KLD of 0 (or a hair below) for a near-exact copy.
    rows = [row("Q8_0", 2, 50.0, 0.0), row("Q6_K", 2, 48.0, -1e-6), row("Q4_0", 2, 60.0, 0.06)]
    plot = draw(tmp_path, report(rows, max_kld=0.1))

    klds = {point.label: point.kld for point in plot.points}
    assert klds["Q8_0/2t"] == klds["Q6_K/2t"] == pytest.approx(0.06 / 3)
    assert len(drawn_positions(plot, "rows")) == 3


@pytest.mark.parametrize("max_kld, line", [(0.05, [0.05]), (None, [])], ids=["budget", "speed-only"])
def test_the_budget_is_a_dashed_vertical_line_only_when_there_is_one(tmp_path, max_kld, line):
    plot = draw(tmp_path, report(MEASURED["rows"], max_kld, MEASURED["quality"]))

    positions = drawn_positions(plot, "budget") or []
    assert sorted({x for x, _ in positions}) == line
    assert plot.budget == (line[0] if line else None)
    assert ("budget" in texts_drawn(plot)) == bool(line)
    if line:
        (budget_line,) = plot.figure.findobj(lambda artist: artist.get_gid() == "budget")
        assert budget_line.get_linestyle() == "--"


def test_rows_of_unknown_quality_are_named_in_a_note_but_not_drawn(tmp_path):
    plot = draw(tmp_path, MEASURED)

    assert plot.left_out == ("Q3_K_M/4t",)
    assert "Q3_K_M/4t" not in labels(plot.points)
    assert UNKNOWN["tokens_per_sec"] not in [y for _, y in drawn_positions(plot, "rows")]
    notes = [text for text in texts_drawn(plot) if "Q3_K_M/4t" in text]
    assert len(notes) == 1 and "unknown" in notes[0]


def test_a_report_without_unknown_rows_carries_no_note(tmp_path):
    plot = draw(tmp_path, SOURCE_ONLY)

    assert plot.left_out == ()
    assert drawn_positions(plot, "left_out") is None


def test_the_frontier_is_joined_in_kld_order_and_leaves_the_other_rows_out(tmp_path):
    plot = draw(tmp_path, MEASURED)

    # Ranked by speed in the report; joined from the least loss to the most.
    assert labels(plot.frontier) == ["F16/2t (source)", "Q8_0/2t", "Q4_K_M/2t"]
    assert drawn_positions(plot, "frontier") == [(p.kld, p.tokens_per_sec) for p in plot.frontier]


@pytest.mark.parametrize("rows, winner", [
    (MEASURED["rows"], "Q4_K_M/2t"),
    ([SOURCE, row("Q4_0", 2, 20.0, 0.07)], "F16/2t (source)"),
    ([UNKNOWN, row("Q4_0", 2, 20.0, 0.07)], None),
], ids=["copy-wins", "source-wins", "unknown-wins"])
def test_the_winner_is_circled_where_its_row_stands(tmp_path, rows, winner):
    plot = draw(tmp_path, report(rows, max_kld=None))

    if winner is None:
        assert plot.winner is None
        assert drawn_positions(plot, "winner") is None
        assert plot.left_out == ("Q3_K_M/4t (chosen)",)
        assert any("Q3_K_M/4t (chosen)" in text for text in texts_drawn(plot))
        return
    assert plot.winner.label == winner
    assert plot.winner == plot.points[0]
    assert drawn_positions(plot, "winner") == [(plot.winner.kld, plot.winner.tokens_per_sec)]
    (circle,) = plot.figure.findobj(lambda artist: artist.get_gid() == "winner")
    assert len(circle.get_facecolor()) == 0 or circle.get_facecolor()[0][3] == 0  # hollow


def test_copies_over_the_budget_are_labelled_crosses_along_the_bottom(tmp_path):
    plot = draw(tmp_path, MEASURED)

    # Only copies judged over with their figures; the others were timed or have no KLD.
    assert [(p.label, p.kld) for p in plot.over_budget] == [("Q4_0", 0.09), ("Q2_K", 0.4)]
    assert drawn_positions(plot, "over_budget") == [(0.09, 0.0), (0.4, 0.0)]
    assert {"Q4_0", "Q2_K"} <= texts_drawn(plot)
    (axes,) = plot.figure.axes
    assert axes.get_ylim()[0] == 0


def test_without_copies_over_the_budget_no_crosses_are_drawn(tmp_path):
    plot = draw(tmp_path, SOURCE_ONLY)

    assert plot.over_budget == ()
    assert drawn_positions(plot, "over_budget") is None


def test_without_matplotlib_the_error_names_the_extra_and_nothing_is_written(tmp_path, monkeypatch):
    # Its submodules stay imported, as in a process that drew before the package went away.
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError:
        pass
    monkeypatch.setitem(sys.modules, "matplotlib", None)

    with pytest.raises(RuntimeError, match=r'pip install "quenrith\[plot\]"'):
        draw(tmp_path, MEASURED)
    assert list(tmp_path.iterdir()) == []
