// Stroke texts and command lines for the server's end-to-end tests.
#pragma once

#include <string>

#include "Classes/KVStroke.h"

namespace kvtest {

inline KVStroke makeStroke(const std::string& user, std::int64_t client_time, int x = 10) {
    KVStroke s;
    s.user_name = user;
    s.client_time = client_time;
    s.points_x = {x, x + 1, x + 3};
    s.points_y = {20, 22, 25};
    return s;
}

inline std::string appendCommand(const std::string& canvas, const KVStroke& s) {
    return canvas + ": append: " + s.toString();
}

inline std::string deleteCommand(const std::string& canvas, KVStroke s) {
    s.points_x.clear();
    s.points_y.clear();
    return canvas + ": delete: " + s.toString();
}

// "user/client_time" of every append line of a reply, in order; "delete" for a delete line.
inline std::vector<std::string> replyKeys(const std::string& body) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t nl = body.find('\n', start);
        if (nl == std::string::npos) nl = body.size();
        const std::string line = body.substr(start, nl - start);
        if (line.find(" append: ") != std::string::npos) {
            const KVStroke s(line);
            out.push_back(s.user_name + "/" + std::to_string(s.client_time));
        } else if (line.find(" delete: ") != std::string::npos) {
            out.push_back("delete");
        } else {
            out.push_back(line);
        }
        start = nl + 1;
    }
    return out;
}

}  // namespace kvtest
