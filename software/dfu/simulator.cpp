/*
 * Points the dfu-util command table at a script, so that code which runs table entries works
 * unchanged. withSimulator rewrites the program and arguments of each listed entry in its own copy
 * of the access. setupPreparedConfig runs one entry through runDfuUtil and so uses whichever
 * program the given access names.
 */
#include "dfu/simulator.h"

#include "dfu/dfucommand.h"

#include <QDebug>
#include <QPair>
#include <QVector>

namespace simulator {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
bool use = false;
} // namespace simulator

QString simulatorDirectory() {
    return QStringLiteral(KELVANE_SIMULATOR_DIR);
}

QString simulatorScriptPath(const QString &fileName) {
    static const QString directory = simulatorDirectory();
    return directory + QLatin1Char('/') + fileName;
}

DeviceAccess withSimulator(DeviceAccess access, bool fastProgress) {
    // Both flash reads reach the script as "upload_FW"; their "-s" argument tells them apart.
    const QVector<QPair<DfuCommand, QString>> names = {
        {DfuCommand::list, QStringLiteral("list")},
        {DfuCommand::version, QStringLiteral("version")},
        {DfuCommand::upload_OTP, QStringLiteral("upload_OTP")},
        {DfuCommand::upload_FW_info, QStringLiteral("upload_FW")},
        {DfuCommand::upload_FW, QStringLiteral("upload_FW")},
        {DfuCommand::download_FW, QStringLiteral("download_FW")},
        {DfuCommand::setup_prepared_config, QStringLiteral("setup_prepared_config")},
    };
    const QString script = simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh"));
    for (const auto &name : names) {
        DfuCommandLine &entry = access.dfuCommands[name.first];
        QStringList arguments{QStringLiteral("--dfu-util-command"), name.second};
        if (fastProgress)
            arguments.append(QStringLiteral("--fast-progress"));
        // The entry's own arguments follow the script's options: list with fastProgress becomes
        // "--dfu-util-command list --fast-progress" and then what the table held. A second pass
        // over the same access would put the options in twice.
        arguments += entry.arguments;
        entry.program = script;
        entry.arguments = arguments;
    }
    return access;
}

int setupPreparedConfig(const DeviceAccess &access, const QString &name) {
    // Can also be one of the negative codes, such as -2 when the script could not be started.
    const int code = runDfuUtil(access, DfuCommand::setup_prepared_config, {name}).exitCode;
    if (code != 0)
        qInfo() << "Failed to setup simulation config " << name << "with code" << code;
    return code;
}
