#pragma once

#include "control/moment.h"
#include "present/viewtexts.h"
#include "view/statusview.h"

// What the user is told at moment: the whole status area, the bar and the button. Pure.
StatusView viewOf(const Moment &moment, const ViewTexts &texts);

// A serial as a person reads it on screen: its last four characters after an ellipsis; the
// whole serial stays in the log.
QString shortSerial(const QString &serial);

// Which cause of finding nothing the Looking view offers after seconds of looking: none (-1)
// in the first minute, then the next of the three every two minutes, commonest first.
int lookingHint(int seconds);
