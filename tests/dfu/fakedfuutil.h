#pragma once

// A stand-in "dfu-util": a bash script written into a temporary folder, which the runner
// starts through dfuUtilDirectory. Each run appends its arguments, one per line and a
// "--" line, to calls.log, so tests see exactly what was started.

#include "dfu/dfucommand.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class FakeDfuUtil {
public:
    // body: bash run after the arguments are logged; "$@" holds them.
    explicit FakeDfuUtil(const QByteArray &body, const QString &name = QStringLiteral("dfu-util")) {
        QFile script(dir.filePath(name));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/bash\n"
                     "log=\"$(dirname \"$0\")/calls.log\"\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$log\"; done\n"
                     "echo -- >>\"$log\"\n");
        script.write(body);
        script.close();
        script.setPermissions(script.permissions() | QFile::ExeOwner);
        dfuUtilDirectory = dir.path();
    }
    ~FakeDfuUtil() { dfuUtilDirectory.clear(); }

    // The argument lists of every run so far.
    QList<QStringList> calls() const {
        QFile log(dir.filePath(QStringLiteral("calls.log")));
        QList<QStringList> runs;
        if (!log.open(QIODevice::ReadOnly))
            return runs;
        QStringList current;
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (line == "--") {
                runs.append(current);
                current.clear();
            } else if (!line.isEmpty()) {
                current.append(QString::fromUtf8(line));
            }
        }
        return runs;
    }

    QString path(const QString &name) const { return dir.filePath(name); }

private:
    QTemporaryDir dir;
};
