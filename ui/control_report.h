#pragma once
// A test hook for the Windows check (scripts/windows-check.sh), which drives the window under
// Wine on a virtual display. Finding its buttons on screenshots by OCR failed at times (a red
// "Cancel" read as something else, and the run never ended), so the window says itself where its
// controls are and what they read. It exists only where the variable TAVRIX_TEST_CONTROLS names
// a file: otherwise nothing of it is made and the window does not pay for it.
//
// The file lists the window's named controls (every widget given an object name, Qt's own inner
// widgets left out) and each tab of its tab bars, one a line, the fields separated by tabs:
//   name  x  y  width  height  enabled  shown  text
// The rectangle is in screen coordinates, where a click lands; enabled and shown are 1 or 0; the
// text is what the user reads (a list's current entry, the current tab of a tab widget, a tab's
// label; line breaks and tabs as spaces). Each tab's line is named "tab". The file is written
// whole (a new file renamed over the old one) whenever a line has changed, so a reader never sees
// half of it.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QWidget;

class control_report : public QObject {
public:
    control_report(QString file, QWidget* window);

    // The lines the file holds for `window` now.
    static QString lines(const QWidget* window);

private:
    void write_if_changed();

    QString file_;
    QPointer<QWidget> window_;
    QString written_;
    // A text, a position or the enabled state changes in many ways that no one signal tells:
    // the window is looked at again at this period instead.
    QTimer poll_;
};

// The file the variable TAVRIX_TEST_CONTROLS names; empty when it is not set.
QString control_report_file();
