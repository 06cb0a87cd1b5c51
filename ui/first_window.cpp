#include "first_window.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "diag.h"

QString first_window_channel(const std::filesystem::path& lock_folder)
{
    // A short name of the folder: a socket path or pipe name has a length limit that a folder's
    // path may exceed.
    const std::u8string path = lock_folder.generic_u8string();
    const QByteArray folder(reinterpret_cast<const char*>(path.data()), static_cast<qsizetype>(path.size()));
    return "tavrix-programmer-" + QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
}

first_window_listener::first_window_listener(const QString& channel, QWidget* window)
    : server_(new QLocalServer(this)), window_(window)
{
    // Only the user's own processes may ask.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(channel);
    if (!server_->listen(channel)) {
        diag() << "A later start cannot raise this window: " << server_->errorString().toStdString();
        return;
    }
    // The connection is the request: nothing is read from it.
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* asker = server_->nextPendingConnection())
            asker->deleteLater();
        raise_window();
    });
}

void first_window_listener::raise_window()
{
    diag() << "The program was started again while running: window brought to the front";
    if (window_->isMinimized())
        window_->showNormal();
    window_->raise();
    // Where the window system refuses to hand the focus to a background process, it marks the
    // window for attention instead (Windows flashes its taskbar button).
    window_->activateWindow();
}

bool ask_first_window_to_raise(const QString& channel)
{
    QLocalSocket socket;
    socket.connectToServer(channel);
    if (!socket.waitForConnected(1000))
        return false;
    socket.disconnectFromServer();
    return true;
}
