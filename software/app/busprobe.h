#pragma once

#include <QByteArray>
#include <QString>

// Whether a D-Bus bus answers, asked without the toolkit's D-Bus module: that one connects on
// a thread shared by every bus and waits on a bus that accepts connections but never answers
// (and the program's end then waits for it too). A bus that does not answer the probe is not
// used.
enum class BusAnswer {
    Answers,     // it authenticated the program and answered its Hello
    Silent,      // connected, but no answer within the limit
    Unreachable, // nothing to connect to (no socket, refused)
    Unknown,     // an address of a kind the probe does not speak (tcp, launchd, ...)
};

struct BusProbe {
    BusAnswer answer = BusAnswer::Unknown;
    QString detail; // what happened, for the log
};

// Probes the bus at a D-Bus address ("unix:path=..." or "unix:abstract=...", entries
// separated by ";", values %-escaped), the whole within limitMs.
BusProbe probeBus(const QByteArray &address, int limitMs);

// The address of the session bus as the D-Bus library would find it; empty when there is
// none to find.
QByteArray sessionBusAddress();
// The address of the system bus as the D-Bus library would find it.
QByteArray systemBusAddress();
