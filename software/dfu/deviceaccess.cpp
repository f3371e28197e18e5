/*
 * Holds the fixed part of each dfu-util call; runDfuUtil looks the command up in its DeviceAccess,
 * whose table starts as a copy of this one, and adds the serial and per-call arguments.
 */
#include "dfu/deviceaccess.h"

const QMap<DfuCommand, DfuCommandLine> &dfuCommands() {
    // The runner puts "-S serial" right after the "-d" pair and the file path last, so "-U" or
    // "-D" must end its entry. upload_FW has neither: checkFirmware appends "-s 0x08000000:1000 -U
    // path" for a 1000-byte image.
    static const QMap<DfuCommand, DfuCommandLine> table = {
        {DfuCommand::version, {QStringLiteral("dfu-util"), {QStringLiteral("-V")}}},
        {DfuCommand::list,
         {QStringLiteral("dfu-util"),
          {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")}}},
        {DfuCommand::upload_OTP,
         {QStringLiteral("dfu-util"),
          {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("2"),
           QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")}}},
        {DfuCommand::upload_FW_info,
         {QStringLiteral("dfu-util"),
          {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
           QStringLiteral("-s"), QStringLiteral("0x08000000:2048"), QStringLiteral("-U")}}},
        {DfuCommand::upload_FW,
         {QStringLiteral("dfu-util"),
          {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
           QStringLiteral("0")}}},
        {DfuCommand::download_FW,
         {QStringLiteral("dfu-util"),
          {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
           QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D")}}},
        {DfuCommand::setup_prepared_config, {QStringLiteral("dfu-util"), {}}},
    };
    // The static table outlives the call, so the reference stays valid.
    return table;
}
