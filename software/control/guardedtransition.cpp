#include "control/guardedtransition.h"

#include <QStateMachine>

GuardedTransition::~GuardedTransition() = default;

QVariantList GuardedTransition::argumentsOf(QEvent *event) {
    if (event->type() != QEvent::StateMachineSignal)
        return {};
    return static_cast<QStateMachine::SignalEvent *>(event)->arguments();
}

bool GuardedTransition::eventTest(QEvent *event) {
    return QSignalTransition::eventTest(event) && (!guard || guard(argumentsOf(event)));
}

void GuardedTransition::onTransition(QEvent *event) {
    if (taken)
        taken(argumentsOf(event));
}
