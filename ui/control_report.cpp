#include "control_report.h"

#include <QComboBox>
#include <QSaveFile>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>
#include <chrono>

namespace {

// Often enough that a check waiting for a text sees it at once, and nothing to a window that
// lists a dozen controls.
constexpr std::chrono::milliseconds poll_period{50};

QString text_of(const QWidget* w)
{
    if (const auto* tabs = qobject_cast<const QTabWidget*>(w))
        return tabs->tabText(tabs->currentIndex());
    if (const auto* box = qobject_cast<const QComboBox*>(w))
        return box->currentText();
    return w->property("text").toString();  // buttons, labels, a progress bar; empty for others
}

QString line(const QString& name, const QRect& on_screen, bool enabled, bool shown, QString text)
{
    text.replace("\r\n", " ").replace('\r', ' ').replace('\n', ' ').replace('\t', ' ');
    return name + '\t' + QString::number(on_screen.x()) + '\t' + QString::number(on_screen.y()) + '\t' +
           QString::number(on_screen.width()) + '\t' + QString::number(on_screen.height()) + '\t' +
           (enabled ? '1' : '0') + '\t' + (shown ? '1' : '0') + '\t' + text + '\n';
}

}  // namespace

control_report::control_report(QString file, QWidget* window) : file_(std::move(file)), window_(window)
{
    connect(&poll_, &QTimer::timeout, this, [this] { write_if_changed(); });
    poll_.start(poll_period);
    write_if_changed();
}

QString control_report::lines(const QWidget* window)
{
    QString out;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        // Qt names some of its inner widgets too: "qt_..." ones, and a tab bar's scroll buttons
        // (a tab bar is listed by its tabs).
        const QString name = w->objectName();
        if (!name.isEmpty() && !name.startsWith("qt_") && !qobject_cast<const QTabBar*>(w->parentWidget()))
            out += line(name, {w->mapToGlobal(QPoint(0, 0)), w->size()}, w->isEnabled(), w->isVisible(), text_of(w));
        if (const auto* bar = qobject_cast<const QTabBar*>(w)) {
            for (int i = 0; i < bar->count(); ++i) {
                const QRect tab = bar->tabRect(i);
                out += line("tab", {bar->mapToGlobal(tab.topLeft()), tab.size()}, bar->isEnabled() && bar->isTabEnabled(i),
                            bar->isVisible() && bar->isTabVisible(i), bar->tabText(i));
            }
        }
    }
    return out;
}

void control_report::write_if_changed()
{
    if (!window_)
        return;
    const QString now = lines(window_);
    if (now == written_)
        return;
    QSaveFile out(file_);
    if (!out.open(QIODevice::WriteOnly) || out.write(now.toUtf8()) < 0 || !out.commit())
        return;  // tried again at the next look
    written_ = now;
}

QString control_report_file() { return qEnvironmentVariable("TAVRIX_TEST_CONTROLS"); }
