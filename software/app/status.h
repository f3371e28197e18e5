#pragma once

#include <QString>

class StatusPresentation;

// Wires the presentation state machine, the window and the log window together.
void connectSignals();

// The presentation connectSignals made; null before. Start-up reports to it what the worker
// cannot (showHelperCannotRun).
StatusPresentation *statusPresentation();

// "status_devRev" with model and revision, or "status_devRevUnknown" when the device's
// revision is unknown.
QString revisionStatusText();

void showDeviceConnected();
void showRevision();
void showNoDevice();
void showUpgrading();
void showVerifying();
void showFwMatches();
void showFwDiffers();
// The free functions above hand on to statusPresentation().
