/*
 * Turns each moment SM_B announces into a StatusView and applies it to the window if it differs
 * from the one shown. The same comparison decides when ProgressPresenter starts or finishes a run;
 * the worker's reports go to that presenter directly, and it calls back here for a log line.
 */
#include "app/statuspresentation.h"

#include "app/progresspresenter.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "present/present.h"
#include "ui/accessibility.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QDebug>
#include <QHash>

ViewTexts viewTexts(const GuiSettings &settings) {
    QHash<QString, QString> entries;
    // With a duplicate id the later entry wins, as insert replaces the value.
    for (const LabelSettings &label : settings.labels)
        entries.insert(label.id, label.text);
    return ViewTexts(entries);
}

StatusPresentation::StatusPresentation(MainWindow *window, const GuiSettings &settings,
                                       QObject *parent)
    : QObject(parent)
    , window(window)
    , texts(viewTexts(settings))
    , progressPresenter(new ProgressPresenter(
          window ? window->progressBar.data() : nullptr, settings, [this] { logWhatIsShown(); },
          this)) {}

void StatusPresentation::connectMachine(SM_B *machine) {
    connect(machine, &SM_B::sig_Moment, this, &StatusPresentation::show);
}

void StatusPresentation::connectProgress(SM_A *worker) {
    connect(worker, &SM_A::sig_progress, progressPresenter, &ProgressPresenter::showProgress);
}

void StatusPresentation::show(const Moment &moment) {
    // Stored before the early return: writeUnderway() reads the moment even when the view stays
    // the same.
    last = moment;
    const StatusView view = viewOf(moment, texts);
    if (anyShown && view == shown)
        return;
    // The bar's run starts when its stage begins, and ends with it.
    const bool stageBegins = !anyShown || view.bar != shown.bar;
    if (view.bar == StatusView::Bar::Writing) {
        if (stageBegins)
            progressPresenter->startUpgrading();
    } else if (view.bar == StatusView::Bar::Verifying) {
        // Going from Writing to Verifying starts the new run without finish() in between.
        if (stageBegins)
            progressPresenter->startVerifying();
    } else {
        // Also reached with no run started, for instance on the first view.
        progressPresenter->finish();
    }
    // Set before logWhatIsShown(), which reads the headline and detail from shown.
    shown = view;
    anyShown = true;
    if (window)
        window->applyStatus(view);
    logWhatIsShown();
}

// One line after every change, so a log (or a support request) tells what the user saw.
void StatusPresentation::logWhatIsShown() {
    if (!window)
        return;
    announceWhatIsShown(window);
    const bool enabled = window->installButton && window->installButton->isEnabled();
    ProgressBar *b = window->progressBar;
    // The pieces gather in this object and go out as one message when it is destroyed at the end
    // of the function.
    QDebug line = qInfo().nospace();
    line << "Window shows: status " << shown.headline << ", install button "
         << (enabled ? "enabled" : "disabled");
    if (b) {
        line << ", progress bar " << (b->isVisible() ? "shown " : "hidden ") << b->format();
        if (b->isVisible())
            line << " at " << b->value() << "%";
    }
    line << ", detail " << shown.fullDetail();
}
