#pragma once
// A bench's lines under the progress bar: one per bridge, with the bridge's place, the number of
// its row's unit, the stage, the percent and the last outcome.
#include <QString>
#include <QTableWidget>
#include <string>
#include <vector>

#include "face.h"

class bench_lines : public QTableWidget {
public:
    enum column : int { place_column, unit_column, stage_column, percent_column, outcome_column };

    bench_lines(QWidget* parent, const std::vector<std::string>& places);

    // The unit in progress or last ended; 0 before the run's first.
    void set_unit(int line, int number);
    void set_stage(int line, const QString& stage);
    void set_percent(int line, double percent);
    // The outcome's text in its tone's colour, the reason behind it as its tool tip; an empty
    // text clears it.
    void set_outcome(int line, const QString& text, flow::tone tone, const QString& reason);

    QString text(int line, column c) const;
};
