#include "app/workdir.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString lockName = QStringLiteral(".lock");

QString cachePlace() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir::isAbsolutePath(cache) ? QDir::cleanPath(cache) : QString();
}

// The temporary folder, when it exists; empty otherwise (the toolkit then reports an empty
// path, and a directory made from that would land in "/").
QString tempPlace() {
    const QString temp = QDir::tempPath();
    return QDir::isAbsolutePath(temp) && QFileInfo(temp).isDir() ? QDir::cleanPath(temp)
                                                                 : QString();
}

// Why the temporary folder is not among the places; empty when it is.
QString tempPlaceMissing() {
    if (!tempPlace().isEmpty())
        return QString();
    const QString named = qEnvironmentVariable("TMPDIR");
    return QStringLiteral("%1: the temporary folder does not exist")
        .arg(named.isEmpty() ? QStringLiteral("/tmp") : named);
}

// Where a working directory may live, in the order they are tried; never "/".
QStringList places() {
    QStringList list;
    if (!tempPlace().isEmpty())
        list << tempPlace();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        list << QDir::cleanPath(runtime);
    if (!cachePlace().isEmpty())
        list << cachePlace();
    list.removeDuplicates();
    list.removeAll(QStringLiteral("/"));
    return list;
}

class WorkFolder {
public:
    WorkFolder()
        : candidates(places()) {
        if (!tempPlaceMissing().isEmpty()) {
            refusals << tempPlaceMissing();
            // Passed over here; the toolkit would make its own folders in "/" instead (its
            // runtime folder when XDG_RUNTIME_DIR is unset): it gets the system's default.
            qunsetenv("TMPDIR");
        }
        createInNextPlace();
    }
    ~WorkFolder() { drop(); }

    // Makes a private directory in the next place that allows one; false when none is left.
    bool createInNextPlace() {
        while (next < candidates.size()) {
            const QString place = candidates.at(next++);
            // The cache folder may not exist yet; it is the user's own, so make it private.
            if (place == cachePlace() && !QFileInfo::exists(place) && QDir().mkpath(place))
                QFile::setPermissions(place,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            dir = std::make_unique<QTemporaryDir>(place + QStringLiteral("/upgrade_XXXXXX"));
            if (dir->isValid() && lock())
                return true;
            refuse(dir->isValid() ? QStringLiteral("cannot lock its working directory")
                                  : dir->errorString(),
                   place);
            drop();
        }
        return false;
    }

    void refuse(const QString &why, const QString &where) {
        refusals << QStringLiteral("%1: %2").arg(where, why);
    }

    void drop() {
#ifdef Q_OS_UNIX
        if (lockFd >= 0)
            ::close(lockFd);
#endif
        lockFd = -1;
        if (dir)
            dir->remove();
        dir.reset();
    }

    bool valid() const {
        return dir && dir->isValid();
    }

    std::unique_ptr<QTemporaryDir> dir;
    QStringList refusals;
    bool gaveUp = false;

private:
    // Marks the directory as ours and in use. The descriptor is deliberately inherited by
    // every dfu-util: a write that outlives the program keeps holding the lock, so no later
    // start removes the directory under it.
    bool lock() {
#ifdef Q_OS_UNIX
        const QByteArray path = QFile::encodeName(dir->filePath(lockName));
        lockFd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        return lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
#else
        return true;
#endif
    }

    const QStringList candidates;
    int next = 0;
    int lockFd = -1;
};

// Constructed during static initialisation, before main; removed at process exit.
WorkFolder &workFolder() {
    static WorkFolder folder;
    return folder;
}
// Forces creation before main, not on first use.
const bool workDirCreated = workFolder().valid();

bool programsMayRun(const QString &path) {
#ifdef Q_OS_UNIX
    // access() also refuses execution on a file system mounted noexec.
    return ::access(QFile::encodeName(path).constData(), X_OK) == 0;
#else
    Q_UNUSED(path)
    return true;
#endif
}

// Copies a resource into a new file; an existing file (or link) is never opened. Its bytes
// are written from where they lie in the program: a copy in memory would cost a page fault
// for every page of the firmware, on the path to the window.
bool copyExclusively(const QString &source, const QString &destination) {
    const QResource resource(source);
    if (!resource.isValid())
        return false;
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    // Refers to the resource's own bytes unless they are stored compressed.
    const QByteArray data = resource.uncompressedData();
    const bool written =
        data.size() == resource.uncompressedSize() && out.write(data) == data.size() && out.flush();
    out.close();
    if (!written || out.error() != QFileDevice::NoError ||
        !out.setPermissions(QFile::permissions(source))) {
        out.remove();
        return false;
    }
    return true;
}

} // namespace

const QVector<QString> workFileNames = {
    QStringLiteral("dfu-util.exe"),         QStringLiteral("firmware.dfu"),
    QStringLiteral("firmware.bin"),         QStringLiteral("uploaded_FW.bin"),
    QStringLiteral("uploaded_FW_info.bin"), QStringLiteral("uploaded_OTP.bin"),
};

bool workingDirectoryValid() {
    return workFolder().valid();
}

QString workingDirectoryError() {
    return workFolder().dir ? workFolder().dir->errorString()
                            : workFolder().refusals.join(QStringLiteral("; "));
}

QString workingDirectoryPath() {
    return workFolder().valid() ? workFolder().dir->path() : QString();
}

QString workingPath(WorkFile file) {
    // Never a path outside a working directory: no "/" + name when there is none.
    if (!workingDirectoryValid())
        return QString();
    return workingDirectoryPath() + QLatin1Char('/') + workFileNames.at(int(file));
}

bool extractResources(const QList<WorkFile> &ids, bool requireAll) {
    if (!workingDirectoryValid()) {
        qInfo() << "Failed to create temporary directory:" << workingDirectoryError();
        return false;
    }
    bool allCopied = true;
    for (WorkFile id : ids) {
        const QString &name = workFileNames.at(int(id));
        if (copyExclusively(QStringLiteral(":resources/") + name, workingPath(id))) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            allCopied = false;
        }
    }
    return requireAll ? allCopied : true;
}

QString dfuUtilPath() {
    // One pass: a "%1" in the directory's path stays as it is.
    return QStringLiteral("%1/%2").arg(workingDirectoryPath(),
                                       workFileNames.at(int(WorkFile::DfuUtil)));
}

bool makeExecutable(const QString &path) {
    if (!QFileInfo::exists(path)) {
        qWarning() << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qDebug() << "Changing file permissions to make it executable:" << path;
    const QFileDevice::Permissions exec =
        QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    return QFile::setPermissions(path, QFile::permissions(path) | exec);
}

bool prepareWorkingDirectory(const QList<WorkFile> &ids, bool needRunnable) {
    WorkFolder &folder = workFolder();
    if (folder.valid()) {
        for (;;) {
            QString failure;
            if (!extractResources(ids, true))
                failure = QStringLiteral("the program's files could not be unpacked there");
            else if (ids.contains(WorkFile::DfuUtil) && !makeExecutable(dfuUtilPath()) &&
                     needRunnable)
                failure = QStringLiteral("dfu-util could not be made executable there");
            else if (ids.contains(WorkFile::DfuUtil) && needRunnable &&
                     !programsMayRun(dfuUtilPath()))
                failure = QStringLiteral("dfu-util may not run from there");
            if (failure.isEmpty())
                return true;
            const QString place = QFileInfo(workingDirectoryPath()).path();
            qInfo() << "Working directory unusable:" << workingDirectoryPath() << failure;
            folder.refuse(failure, place);
            folder.drop();
            if (!folder.createInNextPlace())
                break;
            qInfo() << "Trying the working directory" << workingDirectoryPath();
        }
    } else {
        // Logs why the directory could not be made.
        extractResources(ids, true);
    }
    folder.gaveUp = true;
    qWarning().noquote() << "No usable working directory:" << workingFolderProblem();
    return false;
}

bool workingFolderUsable() {
    return !workFolder().gaveUp && workFolder().valid();
}

QString workingFolderProblem() {
    return workingFolderUsable() ? QString() : workFolder().refusals.join(QStringLiteral("; "));
}

namespace {

// Visits each directory of this user, in every place a run may make one, that is marked as a
// run's working directory and is not this run's own, with its lock file open for reading.
void forEachEarlierWorkingDirectory(const std::function<void(const QString &, int)> &visit) {
#ifdef Q_OS_UNIX
    const QString own = workingDirectoryPath();
    for (const QString &place : places()) {
        const QStringList names = QDir(place).entryList(
            {QStringLiteral("upgrade_??????")}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
        for (const QString &name : names) {
            const QString path = place + QLatin1Char('/') + name;
            struct stat info {};
            if (path == own || ::lstat(QFile::encodeName(path).constData(), &info) != 0 ||
                !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
                continue;
            // Only a directory with our lock file.
            const QByteArray lockPath = QFile::encodeName(path + QLatin1Char('/') + lockName);
            const int fd = ::open(lockPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid())
                visit(path, fd);
            ::close(fd);
        }
    }
#else
    Q_UNUSED(visit)
#endif
}

} // namespace

QStringList removeAbandonedWorkingDirectories() {
    QStringList removed;
#ifdef Q_OS_UNIX
    forEachEarlierWorkingDirectory([&removed](const QString &path, int fd) {
        // Only while nobody holds the lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            qInfo() << "Working directory of an earlier run still in use:" << path;
        } else if (QDir(path).removeRecursively()) {
            qInfo() << "Removed the working directory of an earlier run that ended "
                       "abruptly:"
                    << path;
            removed << path;
        } else {
            qWarning() << "Cannot remove the working directory of an earlier run:" << path;
        }
    });
#endif
    return removed;
}

QStringList earlierWorkingDirectoriesInUse() {
    QStringList inUse;
#ifdef Q_OS_UNIX
    forEachEarlierWorkingDirectory([&inUse](const QString &path, int fd) {
        // A shared lock, given back as the descriptor closes: it only asks.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
            inUse << path;
    });
#endif
    return inUse;
}

void whenWorkingDirectoriesFree(const QStringList &directories, QObject *context,
                                const std::function<void()> &then) {
    struct Shared {
        std::mutex mutex;
        QObject *context = nullptr; // null once the context is gone
    };
    auto shared = std::make_shared<Shared>();
    shared->context = context;
    QObject::connect(context, &QObject::destroyed, [shared] {
        const std::lock_guard<std::mutex> guard(shared->mutex);
        shared->context = nullptr;
    });
    QStringList locks;
    for (const QString &directory : directories)
        locks << directory + QLatin1Char('/') + lockName;
    // Detached: a run that ends meanwhile must not wait for a write that is not its own.
    std::thread([shared, locks, then] {
#ifdef Q_OS_UNIX
        for (const QString &lock : locks) {
            const int fd =
                ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue; // gone: nobody holds it
            while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
            }
            ::close(fd);
        }
#endif
        const std::lock_guard<std::mutex> guard(shared->mutex);
        // An event posted to the context: removed unread if the context goes first.
        if (shared->context)
            QMetaObject::invokeMethod(shared->context, then, Qt::QueuedConnection);
    }).detach();
}
