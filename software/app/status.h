#pragma once

class StatusPresentation;

// Wires the presentation state machine, the window and the log window together.
void connectSignals();

// The presentation connectSignals made; null before. Start-up reports to it what the worker
// cannot (showHelperCannotRun); every reaction is one of its methods.
StatusPresentation *statusPresentation();
