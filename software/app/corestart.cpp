#include "app/corestart.h"

#include "app/buildinfo.h"
#include "app/desiredfirmware.h"
#include "app/lifecycle.h"
#include "app/workdir.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/devicecheck.h"
#include "dfu/simulator.h"
#include "presence/usbpresence.h"

#include <QDebug>
#include <QStringList>
#include <QThread>

DeviceAccess prepareDeviceWork(bool useSimulator,
                               const std::function<bool(const DeviceAccess &)> &beforeTest) {
    if (useSimulator)
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
    else
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
    // How the worker reaches the device; fixed here, before the worker exists.
    DeviceAccess access = useSimulator ? withSimulator(DeviceAccess(), false) : DeviceAccess();

    qInfo() << "Compiled for platform (OS):" << qUtf8Printable(platformName(int(buildPlatform())))
            << "with 'DEBUG'" << (debugBuild ? "defined" : "not defined");
    removeAbandonedWorkingDirectories();
    // Without a working directory that holds the files and lets dfu-util run, no dfu-util
    // runs at all: never one found elsewhere, never with paths outside the directory.
    const bool prepared = prepareWorkingDirectory(
        {WorkFile::FirmwareDfu, WorkFile::FirmwareBin, WorkFile::DfuUtil}, !useSimulator);
    if (prepared && !useSimulator)
        access.dfuUtilDirectory = workingDirectoryPath();
    // Where the directory ended up after any fallback.
    access.otpDumpPath = workingPath(WorkFile::UploadedOtp);
    access.fwInfoDumpPath = workingPath(WorkFile::UploadedFwInfo);
    const bool testWanted = beforeTest ? beforeTest(access) : true;
    if (prepared && testWanted)
        testDfuUtil(access);
    return access;
}

FwInfo loggedDesiredFwInfo() {
    FwInfo desired = desiredFwInfo();
    qInfo().noquote() << "Desired (embedded)" << toString(desired);
    return desired;
}

Machines createMachines(const DeviceAccess &access, uint8_t desiredType,
                        const QString &desiredRevision) {
    Machines machines;
    machines.worker =
        new SM_A(access, workingPath(WorkFile::FirmwareBin), workingPath(WorkFile::UploadedFw));
    machines.worker->idlePollMs = 500;
    machines.worker->connectedPollMs = 1000;
    // The simulator has no bus to look at; it is polled as ever.
    if (!simulator::use)
        machines.worker->usePresence(UsbPresence::create());
    machines.worker->addDebugConnections();

    machines.machine = new SM_B(machines.worker, desiredType, desiredRevision);
    machines.machine->addDebugConnections();
    return machines;
}

void startWorkerOrSayWhyNot(SM_A *worker, SM_B *machine) {
    if (!workingFolderUsable()) {
        qWarning().noquote() << "Not starting sm_A: no device work without a working directory ("
                             << workingFolderProblem() << ")";
        // Said instead of asking for a device that nothing would look for.
        machine->reportHelperCannotRun(workingFolderProblem());
        return;
    }
    if (!instanceLockProblem().isEmpty()) {
        // Unguarded, a second instance could write the same device at the same time.
        qWarning().noquote() << "Not starting sm_A: no device work without the instance lock ("
                             << instanceLockProblem() << ")";
        machine->reportHelperCannotRun(instanceLockProblem());
        return;
    }
    // A write of an earlier start that was killed goes on in dfu-util's own session: listing
    // or reading the device now would fail on it, and a user who followed the advice of that
    // failure would cut the write. The device is left to it until its lock is free.
    const QStringList earlier = earlierWorkingDirectoriesInUse();
    if (!earlier.isEmpty()) {
        qWarning().noquote()
            << QStringLiteral("Not starting sm_A yet: the working directory of an earlier start "
                              "is still in use (%1), as a rule by a write that outlived it; the "
                              "device is left to it until it ends")
                   .arg(earlier.join(QStringLiteral(", ")));
        machine->reportEarlierWrite();
        whenWorkingDirectoriesFree(earlier, machine, [worker, machine] {
            // A run that is ending starts no device work.
            if (!machine->isRunning())
                return;
            qInfo() << "The earlier start's process has ended; its working directory is free";
            removeAbandonedWorkingDirectories();
            machine->reportEarlierWriteEnded();
            qInfo() << "Starting sm_A";
            worker->start(QThread::InheritPriority);
        });
        return;
    }
    qInfo() << "Starting sm_A";
    worker->start(QThread::InheritPriority);
}
