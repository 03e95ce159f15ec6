/*
 * Formats one request as one text line and appends it to a file or the standard output. write()
 * stamps the entry with the current time, line() builds the text, and the address, method and
 * target pass through appendEscaped(), which also limits their length.
 */
#include "server/http/AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace kvserver {

namespace {

// Printable ASCII but the quote and the backslash, which would end or escape a field.
void appendEscaped(std::string& out, std::string_view text, std::size_t most) {
    // A dash keeps the number of fields steady when a value is missing.
    if (text.empty()) {
        out += '-';
        return;
    }
    // The limit counts bytes before escaping, so 16 bytes of a method can still take 64
    // characters.
    for (const char c : text.substr(0, most)) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (text.size() > most) out += "...";
}

}  // namespace

AccessLog::AccessLog(const std::string& where) {
    if (where == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    fd_ = ::open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + where);
    // Only a descriptor opened here is closed by the destructor; the standard output stays open.
    owned_ = true;
}

AccessLog::~AccessLog() {
    if (owned_) ::close(fd_);
}

std::string AccessLog::line(const Entry& entry, long long when) {
    std::string out;
    out.reserve(160);
    appendEscaped(out, entry.address, 64);
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    // UTC, to match the literal +0000; the _r form fills the caller's tm, so threads can format at
    // the same time.
    gmtime_r(&t, &tm);
    char date[40];
    std::strftime(date, sizeof date, " - - [%d/%b/%Y:%H:%M:%S +0000] \"", &tm);
    out += date;
    appendEscaped(out, entry.method, 16);
    out += ' ';
    // Without a '?' find() gives npos and the whole target stays; "/a?b=1" is logged as "/a".
    appendEscaped(out, entry.target.substr(0, entry.target.find('?')), 512);
    char rest[96];
    std::snprintf(rest, sizeof rest, " HTTP/%u.%u\" %d %zu %.4f", entry.http_version / 10,
                  entry.http_version % 10, entry.status, entry.bytes, entry.took.count());
    out += rest;
    return out;
}

void AccessLog::write(const Entry& entry) const {
    std::string text = line(entry, static_cast<long long>(std::time(nullptr)));
    text += '\n';
    const ssize_t written = ::write(fd_, text.data(), text.size());
    (void)written;  // a full disk loses log lines, never requests
}

}  // namespace kvserver
