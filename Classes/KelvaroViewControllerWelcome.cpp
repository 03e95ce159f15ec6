// The first-launch prompt: a profile that has no nickname yet is asked for one before its
// first stroke, so that its canvases and strokes carry a name the painter chose (or kept).
#include <cstddef>
#include <random>
#include <string>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"

namespace {

// Pigments and birds: the suggestion reads as a name, two newcomers rarely get the same one,
// and its first word still finds its canvases in a search.
constexpr const char* Pigments[] = {"ochre",  "umber", "sienna",  "cobalt", "indigo", "viridian",
                                    "madder", "amber", "carmine", "teal",   "russet", "saffron",
                                    "jade",   "coral", "slate",   "lilac"};
constexpr const char* Birds[] = {"wren", "heron", "finch", "robin", "swift",  "lark",
                                 "kite", "tern",  "owl",   "crane", "plover", "egret",
                                 "jay",  "dove",  "stork", "linnet"};

template <std::size_t N>
const char* pick(const char* const (&words)[N], std::random_device& source) {
    return words[std::uniform_int_distribution<std::size_t>(0, N - 1)(source)];
}

}  // namespace

std::string KelvaroViewController::suggestNickname() {
    std::random_device source;
    return std::string(pick(Pigments, source)) + "-" + pick(Birds, source);
}

bool KelvaroViewController::isWelcoming() const {
    return welcomeviewcontroller != nullptr && modalViewController() == welcomeviewcontroller;
}

// Shown at once, without sliding in: it is the first thing a new painter sees.
void KelvaroViewController::showWelcomeIfNeeded() {
    const KVCanvas* c = canvas();
    if (c == nullptr || welcomeviewcontroller == nullptr || !c->user_nickname.empty()) return;
    welcome_suggestion_ = suggestNickname();
    if (welcome_field != nullptr) welcome_field->setText(welcome_suggestion_);
    presentModalViewController_animated(welcomeviewcontroller, false);
}

// The typed name is cut as the canvas screen cuts one; what leaves nothing takes the
// suggestion, so that the prompt never closes without a nickname.
void KelvaroViewController::welcomeAccepted(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr || !isWelcoming()) return;
    if (welcome_field != nullptr) {
        welcome_field->resignFirstResponder();
        if (nickname_field != nullptr) {
            nickname_field->setText(welcome_field->text());
            nicknameChanged(nickname_field);
        }
    }
    if (c->user_nickname.empty()) c->setNickname(welcome_suggestion_);
    dismissModalViewControllerAnimated(true);
    c->setInfoLabel();
}
