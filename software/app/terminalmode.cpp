#include "app/terminalmode.h"

#include "app/corestart.h"
#include "app/desktop.h"
#include "app/lifecycle.h"
#include "app/logsink.h"
#include "cli/clioptions.h"
#include "cli/exitstatus.h"
#include "cli/terminalface.h"
#include "cli/terminaltexts.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/visibletext.h"
#include "dfu/simulator.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <cstdio>

namespace {

QStringList argumentList(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

void printTo(FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

bool terminalModeRequested(int argc, char **argv) {
    return terminalFaceRequested(argumentList(argc, argv));
}

int runTerminalMode(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const CliOptions options = parseCliOptions(QCoreApplication::arguments());
    switch (options.action) {
    case CliOptions::Action::Help:
        printTo(stdout, cliHelpText());
        return 0;
    case CliOptions::Action::Version:
        printTo(stdout, QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                      QCoreApplication::applicationVersion()));
        return 0;
    case CliOptions::Action::Usage:
        // The error quotes the argument as given, controls and all.
        printTo(stderr, QStringLiteral("%1: %2\nTry '%1 --cli --help'.\n")
                            .arg(QCoreApplication::applicationName(), visibleText(options.error)));
        return int(ExitStatus::Usage);
    case CliOptions::Action::Run:
        break;
    }
    simulator::use = options.useSimulator;

    // Two instances would both offer to write the one device; the window's lock is the same.
    qint64 holder = 0;
    const InstanceClaim claim = takeInstanceLock(&holder);
    if (claim == InstanceClaim::AnotherRuns) {
        printTo(stderr, QStringLiteral("%1: the Kelvane Firmware Upgrade Tool is already running "
                                       "(process %2); only one may run at a time.\n")
                            .arg(QCoreApplication::applicationName())
                            .arg(holder));
        return int(ExitStatus::AlreadyRunning);
    }
    if (claim == InstanceClaim::Unguarded) {
        // Unguarded, another start could write the same device at the same time.
        printTo(stderr, QStringLiteral("%1: no instance lock (%2); nothing is done with the "
                                       "device.\n")
                            .arg(QCoreApplication::applicationName(), instanceLockProblem()));
        return int(ExitStatus::HelperCannotRun);
    }
    routeLogMessages(options.logToStderr ? LogRoute::DefaultOutputOnly : LogRoute::RunLogOnly);
    startRunLog();
    qInfo() << "Terminal face (--cli)";

    const DeviceAccess access = prepareDeviceWork(simulator::use);
    const FwInfo desired = loggedDesiredFwInfo();
    QHash<QString, QString> entries;
    {
        QFile file(QStringLiteral(":resources/settings_GUI.json"));
        if (file.open(QIODevice::ReadOnly))
            entries = settingsEntries(file.readAll());
        else
            qCritical() << "Cannot read the compiled-in settings:" << file.errorString();
    }
    // Outlives the machines: its request may still be under way when they go.
    WriteInhibitor inhibitor;
    const Machines machines = createMachines(access, desired.product.type, desired.revision);
    SM_A *worker = machines.worker;
    SM_B *machine = machines.machine;
    // A write from a terminal keeps the computer awake as the window's does; before the face
    // connects, so the lock is given back before the outcome is told.
    connectWriteInhibitor(&inhibitor, worker, machine);
    QObject::connect(machine, &QStateMachine::started, machine,
                     [worker, machine] { startWorkerOrSayWhyNot(worker, machine); });
    const int status = runTerminalFace(options, worker, machine, entries);
    delete worker;
    delete machine;
    return status;
}
