"""A measurement's picture: tokens per second against mean KL divergence from the source, one
point per measured configuration, written as a PNG.

Works on the report's JSON (`json.loads(report.to_json())`), so it needs nothing of the
extension. matplotlib is imported only when a plot is drawn: it is an optional dependency
(the `plot` extra), and everything else in the package runs without it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

# 8 x 5 inches at 100 dots per inch: every PNG is 800 x 500 pixels.
FIGURE_INCHES = (8, 5)
DOTS_PER_INCH = 100
# The source's rows (KLD 0) and any copy that scored no loss stand at this fraction of the
# smallest positive KLD drawn, since 0 has no place on a log axis.
FLOOR_FRACTION = 1 / 3
FLOOR_WITHOUT_LOSSES = 1e-4
DEFAULT_RUNTIME = "LlamaCpp"
MISSING_MATPLOTLIB = 'the plot needs matplotlib: pip install "quenrith[plot]"'


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed."""


@dataclass(frozen=True)
class Point:
    label: str
    kld: float  # where it stands on the axis: the floor for the source
    tokens_per_sec: float  # 0 for copies over the budget, which were never timed


@dataclass(frozen=True)
class MeasurementPlot:
    """What was drawn, for whoever wants more than the file."""

    figure: object  # matplotlib.figure.Figure
    points: Tuple[Point, ...]  # the measured rows on the axis, best first
    winner: Optional[Point]  # circled; None when its quality is unknown
    frontier: Tuple[Point, ...]  # joined by a line, in KLD order
    over_budget: Tuple[Point, ...]  # crosses along the bottom
    budget: Optional[float]  # where the dashed line stands
    left_out: Tuple[str, ...]  # labels of the rows of unknown quality, named in a note


def _import_matplotlib():
    try:
        # The package itself first: `from matplotlib.figure import ...` alone may be served
        # from sys.modules even when the package is gone.
        import matplotlib  # noqa: F401
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise PlotUnavailable(MISSING_MATPLOTLIB) from error
    return Figure, FigureCanvasAgg


def row_label(row: dict) -> str:
    quant = row["quantization"]
    # The i-quants' names do not say they were made with a matrix: the label does.
    if row.get("imatrix") and not quant.endswith("+imatrix"):
        quant += "+imatrix"
    label = f"{quant}/{row['threads']}t"
    if row.get("runtime", DEFAULT_RUNTIME) != DEFAULT_RUNTIME:
        label = f"{row['runtime']}/{label}"
    if row.get("source_file"):
        label += " (source)"
    return label


def _mean_kld(statistics: Optional[dict]) -> Optional[float]:
    if not statistics:
        return None
    return statistics["mean_kld"]["value"]


def _row_kld(row: dict) -> Optional[float]:
    """The row's mean KLD; 0 for the source file itself, None when unknown."""
    if row.get("source_file"):
        return 0.0
    return _mean_kld(row.get("quality"))


def _over_budget_copies(report: dict):
    """(label, KLD) of the copies judged over the budget with their figures known."""
    copies = []
    for judged in report.get("quality") or []:
        kld = _mean_kld(judged.get("statistics"))
        if judged.get("standing") == "over" and kld is not None:
            copies.append((judged["quantization"], kld))
    return copies


def _floor(klds) -> float:
    positive = [kld for kld in klds if kld is not None and kld > 0]
    return min(positive) * FLOOR_FRACTION if positive else FLOOR_WITHOUT_LOSSES


def _lay_out(report: dict) -> dict:
    """Where everything goes, before any drawing."""
    rows = report["rows"]
    row_klds = [_row_kld(row) for row in rows]
    crosses = _over_budget_copies(report)
    budget = report.get("max_kld")
    # The budget counts too: the source, which loses nothing, never stands right of it.
    floor = _floor(row_klds + [kld for _, kld in crosses] + [budget])

    def place(kld):
        return kld if kld > 0 else floor

    points, frontier, left_out = [], [], []
    winner = None
    for index, (row, kld) in enumerate(zip(rows, row_klds)):
        if kld is None:
            # Named as the choice, since no circle shows it.
            left_out.append(row_label(row) + (" (chosen)" if index == 0 else ""))
            continue
        point = Point(row_label(row), place(kld), row["tokens_per_sec"])
        points.append(point)
        if index == 0:
            winner = point
        if row.get("on_frontier"):
            frontier.append(point)
    frontier.sort(key=lambda point: (point.kld, -point.tokens_per_sec))
    return {
        "points": tuple(points),
        "winner": winner,
        "frontier": tuple(frontier),
        "over_budget": tuple(Point(label, place(kld), 0.0) for label, kld in crosses),
        "budget": None if budget is None else place(budget),
        "left_out": tuple(left_out),
    }


def _annotate(axes, point: Point, **style):
    # Offset past the winner's circle, so its label stays readable.
    axes.annotate(point.label, (point.kld, point.tokens_per_sec), xytext=(8, 6),
                  textcoords="offset points", fontsize=8, **style)


def _draw(layout: dict, title: Optional[str]):
    Figure, FigureCanvasAgg = _import_matplotlib()
    # A figure of its own with the Agg canvas: nothing goes through pyplot, so no window opens
    # and the caller's backend and current figure stay as they were.
    figure = Figure(figsize=FIGURE_INCHES, dpi=DOTS_PER_INCH)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.set_xscale("log")
    axes.set_xlabel("mean KL divergence from the source (log)")
    axes.set_ylabel("tokens/s")
    axes.set_title(title or "Speed against quality loss")

    points = layout["points"]
    if points:
        axes.scatter([p.kld for p in points], [p.tokens_per_sec for p in points], s=25,
                     zorder=3, gid="rows", label="measured")
        for point in points:
            _annotate(axes, point)
    frontier = layout["frontier"]
    if frontier:
        axes.plot([p.kld for p in frontier], [p.tokens_per_sec for p in frontier], "-",
                  linewidth=1, zorder=2, gid="frontier", label="frontier")
    winner = layout["winner"]
    if winner is not None:
        axes.scatter([winner.kld], [winner.tokens_per_sec], s=300, facecolors="none",
                     edgecolors="tab:red", linewidths=1.5, zorder=4, gid="winner",
                     label="chosen")
    crosses = layout["over_budget"]
    if crosses:
        # Never timed: along the bottom edge, kept visible where the axis starts.
        axes.scatter([p.kld for p in crosses], [p.tokens_per_sec for p in crosses], marker="x",
                     color="tab:gray", clip_on=False, zorder=3, gid="over_budget",
                     label="over the budget, not timed")
        for point in crosses:
            _annotate(axes, point, color="tab:gray")
    # Room above the fastest point for its label and the budget's.
    fastest = max((p.tokens_per_sec for p in points), default=0.0)
    axes.set_ylim(0, fastest * 1.15 if fastest > 0 else 1)
    axes.margins(x=0.08)
    budget = layout["budget"]
    if budget is not None:
        axes.axvline(budget, linestyle="--", color="tab:orange", gid="budget")
        axes.annotate("budget", (budget, 1), xycoords=("data", "axes fraction"), xytext=(3, -12),
                      textcoords="offset points", fontsize=8, color="tab:orange")
    if axes.get_legend_handles_labels()[0]:
        axes.legend(loc="best", fontsize=8)
    if layout["left_out"]:
        figure.text(0.01, 0.01, "quality unknown, not shown: " + ", ".join(layout["left_out"]),
                    fontsize=8, gid="left_out")
    # Fits labels inside the fixed size; the size itself never changes.
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    return figure


def plot_measurement(report: dict, path, title: Optional[str] = None) -> MeasurementPlot:
    """Draws the measurement `report` (the JSON of a MeasureReport, as a dict) and writes it to
    `path` as an 800 x 500 pixel PNG; raises PlotUnavailable, a RuntimeError, without
    matplotlib."""
    layout = _lay_out(report)
    figure = _draw(layout, title)
    figure.savefig(path, format="png", dpi=DOTS_PER_INCH)
    return MeasurementPlot(figure=figure, **layout)
