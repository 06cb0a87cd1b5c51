/*
 * Builds a read-only table with one row per place and five columns, and fills every cell with an
 * item up front. Each setter then writes text into one existing cell, so its line must be a row in
 * range. The height is fixed to show at most four rows.
 */
#include "bench_lines.h"

#include <QHeaderView>
#include <algorithm>
#include <cmath>

#include "colour.h"

namespace {
// Lines in sight at once; a larger bench scrolls.
constexpr int lines_in_sight = 4;
}  // namespace

bench_lines::bench_lines(QWidget* parent, const std::vector<std::string>& places)
    : QTableWidget(static_cast<int>(places.size()), outcome_column + 1, parent)
{
    setHorizontalHeaderLabels({"Bridge", "Unit", "Stage", "%", "Last outcome"});
    verticalHeader()->hide();
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setWordWrap(false);
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setSectionResizeMode(outcome_column, QHeaderView::Stretch);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    for (int line = 0; line < rowCount(); ++line) {
        for (int c = 0; c <= outcome_column; ++c)
            setItem(line, c, new QTableWidgetItem);
        item(line, place_column)->setText(QString::fromStdString(places[static_cast<size_t>(line)]));
        set_unit(line, 0);
        set_percent(line, 0);
    }
    const int shown = std::min(rowCount(), lines_in_sight);
    // With six bridges, shown is 4: the header, four rows and a frame on each side. The other rows
    // scroll.
    setFixedHeight(horizontalHeader()->sizeHint().height() + shown * verticalHeader()->defaultSectionSize() +
                   2 * frameWidth());
}

void bench_lines::set_unit(int line, int number)
{
    // A number of 0 or below leaves the cell empty.
    item(line, unit_column)->setText(number > 0 ? QString::number(number) : QString());
}

void bench_lines::set_stage(int line, const QString& stage) { item(line, stage_column)->setText(stage); }

void bench_lines::set_percent(int line, double percent)
{
    // The percent is clamped, then truncated: 99.7 shows "99 %", -5 shows "0 %" and 120 shows "100
    // %".
    item(line, percent_column)->setText(QString::number(static_cast<int>(std::clamp(percent, 0.0, 100.0))) + " %");
}

void bench_lines::set_outcome(int line, const QString& text, flow::tone tone, const QString& reason)
{
    QTableWidgetItem* cell = item(line, outcome_column);
    cell->setText(text);
    cell->setToolTip(reason.isEmpty() ? text : text + "\n" + reason);
    // A neutral tone names the button face colour in tone_colour, so the palette's text colour is
    // used instead.
    cell->setForeground(tone == flow::tone::neutral ? palette().text().color() : colour_of(tone_colour(tone)));
}

QString bench_lines::text(int line, column c) const { return item(line, c)->text(); }
