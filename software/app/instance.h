#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

#ifndef Q_OS_UNIX
class QLocalServer;
#endif

// The folder of the per-user instance lock and of the socket beside it. It follows from the
// user id alone, never from the environment, so that every start of one user meets the same
// lock: "<runtimeBase>/<uid>" when that is the user's own folder (owned by the user, not
// writable by others, not a link), else "<systemTemp>/kelvane-upgrade-<uid>", made private
// (0700) when missing and checked the same way, and private. path is empty when neither
// serves; problem then says why.
struct InstanceFolder {
    QString path;
    QString problem;
};
InstanceFolder instanceFolder(uint uid, const QString &runtimeBase = QStringLiteral("/run/user"),
                              const QString &systemTemp = QStringLiteral("/tmp"));

// The per-user lock: a file locked with flock, so a process that ends (however it ends)
// leaves nothing that holds it. An empty or unreadable file, or one that is not a plain file
// of the user's, is an earlier run's leftover and is taken over.
class InstanceLock {
public:
    enum class Result { Taken, HeldElsewhere, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    static QString fileIn(const QString &folder);
    Result take(const QString &folder);
    // HeldElsewhere: the holder's process id as its file says, 0 when it says none.
    qint64 holder() const { return holderPid; }
    // Failed: why.
    QString problem() const { return failure; }
    void release();

private:
    int fd = -1;
    qint64 holderPid = 0;
    QString failure;
};

// The running instance's side of the socket: a second start asks it to show its window.
// show runs on the GUI thread for each request and says whether a window was there to show.
class ShowRequests : public QObject {
    Q_OBJECT

public:
    ShowRequests(std::function<bool()> show, QObject *parent = nullptr);
    ~ShowRequests() override;

    static QString socketIn(const QString &folder);
    // Listens in folder (a socket left there by an earlier run is replaced: the caller holds
    // the lock). False, with the reason in problem, when it cannot.
    bool listen(const QString &folder, QString *problem);

private:
#ifdef Q_OS_UNIX
    void accept();

    int listener = -1;
    QByteArray boundPath; // removed again when this goes
#else
    void answer();

    QLocalServer *server;
#endif
    const std::function<bool()> show;
};

// The second start's side: asks the instance listening in folder to show its window. True
// when it answered within limitMs.
bool askRunningInstanceToShow(const QString &folder, int limitMs);
