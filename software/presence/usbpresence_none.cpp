// A build without libusb: there is no bus to look at, so every poll lists with dfu-util.
#include "presence/usbpresence.h"

#include <QDebug>

std::unique_ptr<UsbPresence> UsbPresence::create() {
    qInfo() << "Built without libusb - every poll lists with dfu-util";
    return nullptr;
}

UsbPresence::UsbPresence(libusb_context *context)
    : context(context) {}

UsbPresence::~UsbPresence() = default;

PresenceLook UsbPresence::look() {
    return {};
}

void UsbPresence::setChangeHandler(std::function<void()> handler) {
    changeHandler = std::move(handler);
}

void UsbPresence::changed() {}
void UsbPresence::startHotplug() {}
void UsbPresence::handleEvents() {}
