#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>

class QObject;

// The private working directory: "upgrade_XXXXXX" in the system's temporary directory (or,
// when that is unusable, in a fallback place), created before main and removed with
// everything in it when the process ends. It holds a lock file ".lock" that the process, and
// every dfu-util it starts, keeps locked while it lives.
bool workingDirectoryValid();
QString workingDirectoryError();
// Empty when the directory could not be created.
QString workingDirectoryPath();

enum class WorkFile {
    DfuUtil = 0,
    FirmwareDfu = 1,
    FirmwareBin = 2,
    UploadedFw = 3,
    UploadedFwInfo = 4,
    UploadedOtp = 5,
};

// Indexed by WorkFile.
extern const QVector<QString> workFileNames;

// The working directory's path, "/" and the file's name; empty when there is no directory.
QString workingPath(WorkFile file);

// Copies ":resources/<name>" into the working directory for each id, never overwriting.
// With requireAll the result says whether every copy succeeded; without it, whether the
// directory exists.
bool extractResources(const QList<WorkFile> &ids, bool requireAll);

// Path of the extracted dfu-util.
QString dfuUtilPath();

// Extracts the ids into the working directory and, with needRunnable, makes dfu-util
// executable and checks that programs may run from there. When a step fails the directory is
// removed and the next place is tried: the temporary directory, then XDG_RUNTIME_DIR, then
// the user's cache folder, each with a private (0700) directory. False when no place served;
// then workingFolderProblem() says why, and no working path exists.
bool prepareWorkingDirectory(const QList<WorkFile> &ids, bool needRunnable);
// False once prepareWorkingDirectory gave up, or when no directory could be made at all:
// then the program must run no dfu-util.
bool workingFolderUsable();
// Why the working folder is unusable; empty while it is usable.
QString workingFolderProblem();

// Removes the working directories, in every place a run may make one, that an earlier run of
// this user left when it ended abruptly: only directories marked as ours whose mark no
// running process holds (a write that outlived its program holds it until it ends).
// Returns the paths removed.
QStringList removeAbandonedWorkingDirectories();

// The working directories of earlier runs whose mark a running process still holds: a
// dfu-util of a run that was killed, above all a write, which goes on in a session of its own.
QStringList earlierWorkingDirectoriesInUse();

// Calls then on context's thread once no process holds the mark of any of directories (at
// once when none does). The wait blocks a thread of its own in flock, so it ends the moment
// the last holder exits; deleting context first cancels it.
void whenWorkingDirectoriesFree(const QStringList &directories, QObject *context,
                                const std::function<void()> &then);

// Adds execute permission for user, group and others. False when the file is missing or
// the permissions could not be set.
bool makeExecutable(const QString &path);
