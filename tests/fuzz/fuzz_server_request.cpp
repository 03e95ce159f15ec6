// The server's command-line parser on any bytes: no crash, and what it accepts is safe to store
// and to send back: a valid canvas id, a user name without space or control character, a stroke
// within the limits, and reply lines that are one line each and read back as the same stroke.
// The same bytes as a preview line of the canvas they name: what is accepted is one short line
// whose painter is a usable user id, safe to hand on as an event's data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Classes/Protocol.h"
#include "server/protocol/CommandParser.h"

namespace {

bool oneLine(const std::string& text) {
    return text.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

void checkRefusal(const kvserver::Refusal& refusal) {
    if (refusal.status < 400 || refusal.status > 499) std::abort();
    if (refusal.message.empty() || !oneLine(refusal.message)) std::abort();
}

void checkPreview(const std::string& body) {
    const auto parts = protocol::splitCommandLine(body);
    const std::string canvas = parts ? std::string(parts->canvas) : std::string("c");
    const kvserver::ParsedPreview parsed = kvserver::parsePreviewLine(body, canvas);
    if (const auto* refusal = std::get_if<kvserver::Refusal>(&parsed))
        return checkRefusal(*refusal);
    if (!oneLine(body) || body.size() > protocol::kMaxPreviewBytes) std::abort();
    if (!protocol::userIdProblem(std::get<protocol::Preview>(parsed).stroke.user_name).empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    checkPreview(body);
    kvserver::Limits limits;
    limits.max_body = 4096;
    limits.max_points = 64;
    const kvserver::ParsedCommand parsed = kvserver::parseCommandLine(body, limits);
    if (const auto* refusal = std::get_if<kvserver::Refusal>(&parsed)) {
        checkRefusal(*refusal);
        return 0;
    }
    const kvserver::Command& command = std::get<kvserver::Command>(parsed);
    if (!kvserver::canvasIdProblem(command.canvas).empty()) std::abort();
    if (!oneLine(body) || body.size() > limits.max_body) std::abort();
    if (command.kind == kvserver::CommandKind::Append ||
        command.kind == kvserver::CommandKind::Delete) {
        const KVStroke& s = command.stroke;
        if (s.user_name.empty() || s.points_x.size() > limits.max_points) std::abort();
        for (const char c : s.user_name) {
            if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') std::abort();
        }
        std::string reply;
        protocol::appendStrokeReply(reply, command.canvas, s.toString());
        protocol::appendDeleteReply(reply, command.canvas, s.toString());
        const std::size_t first = reply.find('\n');
        if (first + 1 == reply.size() || reply.find('\n', first + 1) != reply.size() - 1)
            std::abort();
        if (!KVStroke(reply.substr(0, first)).sameRecordAs(s)) std::abort();
    }
    return 0;
}
