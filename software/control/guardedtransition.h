#pragma once

#include <QSignalTransition>
#include <QVariantList>
#include <functional>

// A signal transition that is taken only when its guard holds for the arguments the signal
// carried. The guard judges those arguments alone, so guards tried one after the other agree
// whatever their order; onTaken receives the same arguments when the transition is taken.
class GuardedTransition : public QSignalTransition {
public:
    using Guard = std::function<bool(const QVariantList &arguments)>;
    using Taken = std::function<void(const QVariantList &arguments)>;

    template <typename Func>
    GuardedTransition(const typename QtPrivate::FunctionPointer<Func>::Object *sender, Func signal,
                      Guard guard, Taken onTaken = nullptr)
        : QSignalTransition(sender, signal)
        , guard(std::move(guard))
        , taken(std::move(onTaken)) {}
    ~GuardedTransition() override;

protected:
    bool eventTest(QEvent *event) override;
    void onTransition(QEvent *event) override;

private:
    static QVariantList argumentsOf(QEvent *event);

    Guard guard;
    Taken taken;
};
