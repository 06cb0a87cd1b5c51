#pragma once
// A later start of the program, refused by the instance lock, asks the running program to bring
// its window to the front: a local socket (a named pipe on Windows) per lock folder, so one per
// user, and one per scratch state folder in the tests.
#include <QObject>
#include <QString>
#include <filesystem>

class QLocalServer;
class QWidget;

// The channel of the program whose instance lock lies in `lock_folder`.
QString first_window_channel(const std::filesystem::path& lock_folder);

// While it lives, raises `window` whenever a later start asks over `channel`. Only for the holder
// of the instance lock: a channel left behind by a crashed run is taken over.
class first_window_listener : public QObject {
public:
    first_window_listener(const QString& channel, QWidget* window);

private:
    void raise_window();
    QLocalServer* server_;
    QWidget* window_;
};

// Asks the program listening on `channel` to raise its window; false when none answered. Needs no
// running event loop.
bool ask_first_window_to_raise(const QString& channel);
