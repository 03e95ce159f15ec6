// The nickname screen: the user's nickname, the search for the canvases of a nickname, the
// switch to one of them and the start of a new canvas.
#include <algorithm>
#include <memory>

#include "Classes/KVCanvas.h"
#include "Classes/KelvaroViewController.h"
#include "Classes/Protocol.h"
#include "Classes/StrokeSyncAgent.h"
#include "platform/foundation/Log.h"

namespace {

// Only the blank itself goes; other white space stays.
std::string withoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// A nickname begins every id the app makes, and the server takes ids of at most 256 bytes
// without spaces or control characters: the field keeps neither and at most 64 bytes, cut
// before a character that would not fit whole.
std::string nicknameOf(const std::string& typed) {
    std::string name;
    for (const char c : typed) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u != 0x7f) name += c;
    }
    if (name.size() <= KelvaroViewController::NicknameLimit) return name;
    std::size_t end = KelvaroViewController::NicknameLimit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0u) == 0x80u) --end;
    return name.substr(0, end);
}

}  // namespace

void KelvaroViewController::showNicknameView(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (nickname_field != nullptr) nickname_field->setText(c->user_nickname);
    presentModalViewController_animated(nicknameviewcontroller, true);
}

void KelvaroViewController::dismissNicknameView(ui::Object*) {
    dismissModalViewControllerAnimated(true);
}

// The screen stays open. An empty nickname keeps the one there was; the field then shows the
// nickname as taken.
void KelvaroViewController::nicknameChanged(ui::Object* sender) {
    if (auto* responder = dynamic_cast<ui::Responder*>(sender)) responder->resignFirstResponder();
    KVCanvas* c = canvas();
    if (c == nullptr || nickname_field == nullptr) return;
    const std::string nickname = nicknameOf(nickname_field->text());
    if (!nickname.empty()) c->setNickname(nickname);
    nickname_field->setText(c->user_nickname);
}

// A short-lived agent of its own makes the blocking request, so that the canvas's queue takes no
// part. A search that got no answer says so and keeps the results there were: an empty list
// would read as a nickname without canvases.
void KelvaroViewController::searchBarSearchButtonClicked(ui::SearchBar* searchBar) {
    KVCanvas* c = canvas();
    if (c == nullptr || searchBar == nullptr) return;
    searchBar->resignFirstResponder();
    auto agent = std::make_unique<StrokeSyncAgent>();
    agent->ServerURL = c->sync_agent.ServerURL;
    agent->canvas = c;
    const std::string nickname = withoutBlanks(searchBar->text());
    foundation::debugLog("search canvas %s", nickname.c_str());
    if (!agent->send_command(protocol::searchCanvasListCommand(c->canvasID(), nickname), true)) {
        showNotice("search failed: could not reach the server");
        return;
    }
    canvas_list = agent->canvas_list;
    if (search_result_table != nullptr) search_result_table->reloadData();
}

// A nickname typed and not yet confirmed names the new canvas too.
void KelvaroViewController::newCanvasPressed(ui::Object*) {
    KVCanvas* c = canvas();
    if (c == nullptr) return;
    if (nickname_field != nullptr) nicknameChanged(nickname_field);
    c->setCanvasID("");
    dismissNicknameView(nullptr);
}

int KelvaroViewController::tableView_numberOfRowsInSection(ui::TableView&, int) {
    return int(canvas_list.size());
}

std::unique_ptr<ui::TableViewCell> KelvaroViewController::tableView_cellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
    std::unique_ptr<ui::TableViewCell> cell =
        tableView.dequeueReusableCellWithIdentifier(CellIdentifier);
    if (!cell) cell = std::make_unique<ui::TableViewCell>(gfx::Rect{}, CellIdentifier);
    const bool inList = indexPath.row >= 0 && std::size_t(indexPath.row) < canvas_list.size();
    cell->textLabel().setText(inList ? canvas_list[std::size_t(indexPath.row)] : std::string());
    return cell;
}

void KelvaroViewController::tableView_didSelectRowAtIndexPath(ui::TableView&,
                                                              const ui::IndexPath& indexPath) {
    KVCanvas* c = canvas();
    if (c == nullptr || indexPath.row < 0 || std::size_t(indexPath.row) >= canvas_list.size())
        return;
    c->setCanvasID(canvas_list[std::size_t(indexPath.row)]);
    dismissNicknameView(nullptr);
}
