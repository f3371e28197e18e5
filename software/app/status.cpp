#include "app/status.h"

#include "app/startup.h"
#include "app/statuspresentation.h"
#include "control/sm_b.h"
#include "ui/guisettings.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"

#include <QDebug>
#include <QShortcut>

StatusPresentation *statusPresentation() {
    // The window owns the one presentation of the run.
    return mainWindow ? mainWindow->findChild<StatusPresentation *>() : nullptr;
}

void connectSignals() {
    MainWindow *window = mainWindow.data();
    QObject::connect(window, &MainWindow::finished, resetMessageHandler);
    QObject::connect(window, &MainWindow::finished, stopMachines);
    // Q and Escape end the program: once both machines are stopped the window closes. After
    // a write has begun they run on, and shut-down waits for the written device's verdict,
    // showing that it does.
    QObject::connect(window, &MainWindow::finished, window, &QWidget::close, Qt::QueuedConnection);

    auto *presentation = new StatusPresentation(window, guiSettings(), window);
    presentation->connectMachine(sm_B);
    presentation->connectProgress(sm_A);
    if (window->installButton)
        QObject::connect(window->installButton, &QAbstractButton::clicked, sm_B,
                         &SM_B::do_download);

    auto *mainShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), window);
    QObject::connect(mainShortcut, &QShortcut::activated, toggleLogWindow);
    if (logWindow) {
        auto *logShortcut =
            new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), logWindow->dialog());
        QObject::connect(logShortcut, &QShortcut::activated, toggleLogWindow);
    }
}
