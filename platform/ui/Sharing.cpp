/*
 * Holds the process's one set of sharing services, made from the defaults on first use. Installing
 * a set fills its empty members from fresh defaults, so callers can invoke any member without
 * testing it.
 */
#include "platform/ui/Sharing.h"

#include <memory>
#include <utility>

namespace ui {

namespace {

SharingServices defaults() {
    // Both lambdas share ownership of this string, which keeps it alive after defaults() returns
    // and lets a paste see the last copy.
    auto pasteboard = std::make_shared<std::string>();
    SharingServices s;
    s.copyText = [pasteboard](const std::string& text) { *pasteboard = text; };
    s.pastedText = [pasteboard] { return *pasteboard; };
    s.askSavePath = [](const std::string&, const std::vector<int>&,
                       std::function<void(const SavePlace&)>) {};
    s.writePNG = [](const gfx::Image&, const std::string&) { return false; };
    s.readPNG = [](const std::string&, const SharingServices::Decoded& decoded) {
        // Answers with null during the call, so a caller waiting for the result still hears one.
        decoded(nullptr);
    };
    return s;
}

SharingServices& current() {
    static SharingServices services = defaults();
    return services;
}

}  // namespace

SharingServices setSharingServices(SharingServices services) {
    const SharingServices base = defaults();
    if (!services.copyText) services.copyText = base.copyText;
    if (!services.pastedText) services.pastedText = base.pastedText;
    if (!services.askSavePath) services.askSavePath = base.askSavePath;
    if (!services.writePNG) services.writePNG = base.writePNG;
    if (!services.readPNG) services.readPNG = base.readPNG;
    // Swaps in place: a reference from sharingServices() sees the new set, and the old one is
    // returned.
    return std::exchange(current(), std::move(services));
}

const SharingServices& sharingServices() {
    return current();
}

}  // namespace ui
