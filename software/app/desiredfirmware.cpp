#include "app/desiredfirmware.h"

#include "workdir/workdir.h"

#include <QDebug>

FwInfo readDesiredFwInfo() {
    const QString path = workingPath(WorkFile::FirmwareBin);
    qDebug() << "Reading desired FW_Info from " << path;
    return readFwInfoFile(path);
}

FwInfo desiredFwInfo() {
    // Read on the first call only; the image does not change during a run.
    static const FwInfo desired = readDesiredFwInfo();
    return desired;
}
