/*
 * Turns script text into a list of checked commands, or into a message for the first bad line. The
 * parser cuts the text into lines, splits each into its word, its arguments and the raw rest, and
 * hands it to check, which reads the arguments with the number readers defined here. The runner
 * reads the same arguments again with those readers and the same limits, and uses the results
 * without testing them, so a limit must change in both places. A new command needs an entry in the
 * Commands table and a branch in check.
 */
#include "app/Script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <locale>
#include <sstream>

namespace app {

namespace {

// The names print accepts; the check, its message and the help all read this list. A name added
// here also needs a branch in ScriptRunner::value, which otherwise answers with the pen's
// properties.
constexpr const char* Printable[] = {"canvas_id", "user_id",  "nickname", "strokes", "queue",
                                     "info",      "pen",      "sync",     "live",    "watchers",
                                     "backing",   "presence", "previews"};

// Every command and what it takes, in the order --help lists them; a word missing here is not
// a command, so that the help cannot leave one out. print's values come from Printable.
const std::vector<ScriptCommandForm> Commands = {
    {"press", "X Y"},
    {"drag", "X Y"},
    {"release", "X Y"},
    {"mode", "pen|spuit|zoom"},
    {"zoom", "V"},
    {"undo", ""},
    {"redo", ""},
    {"show", "pen|picker|canvas"},
    {"pen", "[color=RRGGBB|black|white] [width=1..25] [density=0..255] [layer=0..2]"},
    {"welcome", "[NAME]"},
    {"nickname", "NAME"},
    {"search", "TEXT"},
    {"open", "N"},
    {"new-canvas", ""},
    {"wait-load", "[SECONDS]"},
    {"wait-sync", "[SECONDS]"},
    {"wait-strokes", "N [SECONDS]"},
    {"wait-link", "SECONDS TEXT"},
    {"wait-preview", "N [SECONDS]"},
    {"pixel", "X Y"},
    {"sleep", "MS"},
    {"screenshot", "PATH"},
    {"export", "PATH [SCALE 1-8]"},
    {"quit", ""},
    {"print", ""},
};

bool isCommand(const std::string& word) {
    for (const ScriptCommandForm& c : Commands)
        if (c.word == word) return true;
    return false;
}

// "a, b or c".
std::string printableList(const char* separator, const char* last) {
    std::string list;
    const std::size_t n = std::size(Printable);
    for (std::size_t i = 0; i < n; ++i) {
        // The last name gets its own separator: the error message ends in "presence or previews",
        // while the help passes a bar for both.
        if (i > 0) list += i + 1 == n ? last : separator;
        list += Printable[i];
    }
    return list;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !isBlank(s[i])) ++i;
        // Blanks at the end of the text leave start at its end with no word after it, and this
        // test keeps an empty word out of the list.
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// A decimal number as written in a script: an optional minus, digits with at most one point
// among them, an optional exponent. Checked here and read in the classic locale, so that neither
// a hexadecimal form nor the user's locale (a comma for the point) can change what a line means.
bool isDecimalNumber(std::string_view s) {
    // The cursor is shared with the lambda, which moves it past a run of digits and returns how
    // many there were.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "-" do not.
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    // Anything left over refuses the text, such as the second point of "1.2.3".
    return i == s.size();
}

}  // namespace

std::optional<double> scriptNumber(const std::string& s) {
    if (!isDecimalNumber(s)) return {};
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    double v = 0.0;
    in >> v;
    // A number can have the right form and still not fit a double: "1e999" fails here.
    if (in.fail() || !std::isfinite(v)) return {};
    return v;
}

std::optional<long long> scriptInteger(const std::string& s, long long low, long long high) {
    long long v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The conversion stops at the first character it cannot use, so the test on end refuses "12px"
    // and "3.0". Empty text and a value too large for the type come back as errors.
    if (error != std::errc() || end != s.data() + s.size() || v < low || v > high) return {};
    return v;
}

ExportTarget exportTarget(const ScriptCommand& c) {
    // A single word is the path even when it is all digits, so "export 2024" writes a file of that
    // name at scale 1.
    if (c.args.size() < 2) return {c.rest, 1};
    const std::string& last = c.args.back();
    // A last word with any other character belongs to the path, which may hold blanks: "my
    // picture.png" stays whole.
    for (const char ch : last)
        if (ch < '0' || ch > '9') return {c.rest, 1};
    const std::optional<long long> scale = scriptInteger(last, 1, 8);
    // The search runs from the end because the same digits may occur in the path: "8/8.png 8"
    // gives the path "8/8.png" and scale 8. The blanks before the scale are then dropped.
    std::string path = c.rest.substr(0, c.rest.rfind(last));
    while (!path.empty() && isBlank(path.back())) path.pop_back();
    // A scale such as 9 becomes 0, which check turns into an error message.
    return {std::move(path), scale ? int(*scale) : 0};
}

std::optional<std::uint32_t> scriptColor(const std::string& s) {
    // The length is tested first because the conversion alone would accept fewer digits, such as
    // "F00".
    if (s.size() != 6) return {};
    std::uint32_t v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (error != std::errc() || end != s.data() + s.size()) return {};
    return v;
}

namespace {

// The pen command's items, checked; an empty string when they are fine.
std::string checkPen(const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        const std::size_t eq = item.find('=');
        // Without an equals sign the key is the whole item and the value is empty, so a bare
        // "width" reaches its branch and is refused there. An empty list of items passes.
        const std::string key = item.substr(0, eq);
        const std::string val = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "color") {
            if (val != "black" && val != "white" && !scriptColor(val))
                return "pen color= takes RRGGBB, black or white, not '" + val + "'";
        } else if (key == "width") {
            if (!scriptInteger(val, 1, 25)) return "pen width= takes 1 to 25, not '" + val + "'";
        } else if (key == "density") {
            if (!scriptInteger(val, 0, 255))
                return "pen density= takes 0 to 255, not '" + val + "'";
        } else if (key == "layer") {
            if (!scriptInteger(val, 0, 2)) return "pen layer= takes 0 to 2, not '" + val + "'";
        } else {
            return "pen takes color=, width=, density= and layer=, not '" + item + "'";
        }
    }
    return {};
}

bool isSeconds(const std::string& s) {
    const std::optional<double> v = scriptNumber(s);
    return v && *v >= 0.0;
}

// What the waits for a count take: a count of at least `least`, then seconds or nothing.
bool isCountThenSeconds(const std::vector<std::string>& args, long long least) {
    // The runner converts the count again with the same upper limit and relies on it to succeed.
    if (args.empty() || args.size() > 2 || !scriptInteger(args[0], least, 1LL << 40)) return false;
    return args.size() == 1 || isSeconds(args[1]);
}

// The message for a bad command, or an empty string.
std::string check(const ScriptCommand& c) {
    const std::string& w = c.word;
    const std::size_t n = c.args.size();
    // Unknown words stop here, so the last branch below is reached by a word that is in the table
    // but has no check of its own.
    if (!isCommand(w)) return "unknown command '" + w + "'";
    if (w == "press" || w == "drag" || w == "release") {
        if (n != 2 || !scriptNumber(c.args[0]) || !scriptNumber(c.args[1])) return w + " takes X Y";
    } else if (w == "mode") {
        if (n != 1 || (c.args[0] != "pen" && c.args[0] != "spuit" && c.args[0] != "zoom"))
            return "mode takes pen, spuit or zoom";
    } else if (w == "show") {
        if (n != 1 || (c.args[0] != "pen" && c.args[0] != "picker" && c.args[0] != "canvas"))
            return "show takes pen, picker or canvas";
    } else if (w == "zoom") {
        if (n != 1 || !scriptNumber(c.args[0])) return "zoom takes the slider's value";
    } else if (w == "undo" || w == "redo" || w == "new-canvas" || w == "quit") {
        if (n != 0) return w + " takes nothing";
    } else if (w == "pen") {
        return checkPen(c.args);
    } else if (w == "nickname" || w == "search" || w == "welcome") {
    } else if (w == "open") {
        if (n != 1 || !scriptInteger(c.args[0], 0, 1 << 30))
            return "open takes a row number from 0";
    } else if (w == "wait-sync" || w == "wait-load") {
        if (n > 1 || (n == 1 && !isSeconds(c.args[0]))) return w + " takes seconds, or nothing";
    } else if (w == "wait-link") {
        // The runner needs the second word too: it looks for the wanted text after the seconds and
        // counts on finding some.
        if (n < 2 || !isSeconds(c.args[0]))
            return "wait-link takes seconds, then the start of the indicator's text";
    } else if (w == "wait-preview") {
        if (!isCountThenSeconds(c.args, 1))
            return "wait-preview takes a number of points, then seconds or nothing";
    } else if (w == "pixel") {
        if (n != 2 || !scriptInteger(c.args[0], 0, 1 << 20) ||
            !scriptInteger(c.args[1], 0, 1 << 20))
            return "pixel takes X Y, canvas points";
    } else if (w == "wait-strokes") {
        if (!isCountThenSeconds(c.args, 0))
            return "wait-strokes takes a number of strokes, then seconds or nothing";
    } else if (w == "sleep") {
        if (n != 1 || !scriptInteger(c.args[0], 0, 24LL * 3600 * 1000))
            return "sleep takes milliseconds";
    } else if (w == "screenshot" || w == "export") {
        if (c.rest.empty()) return w + " takes a file";
        if (w == "export" && exportTarget(c).scale < 1)
            return "export takes a file, then a scale from 1 to 8 or nothing";
    } else if (w == "print") {
        bool known = false;
        // Testing n inside the loop refuses print with no word or several, and keeps args[0] from
        // being read when there is none.
        for (const char* p : Printable) known = known || (n == 1 && c.args[0] == p);
        if (!known) return "print takes " + printableList(", ", " or ");
    } else {
        return "unknown command '" + w + "'";
    }
    return {};
}

}  // namespace

const std::vector<ScriptCommandForm>& scriptCommandForms() {
    return Commands;
}

std::string scriptCommandUsage(const ScriptCommandForm& command) {
    std::string usage(command.word);
    // The table leaves print's form empty, so its values are filled in here. A command with no
    // form is shown without a blank after its word.
    const std::string form = command.word == std::string_view("print") ? printableList("|", "|")
                                                                       : std::string(command.form);
    if (!form.empty()) usage += " " + form;
    return usage;
}

std::variant<Script, std::string> Script::parse(std::string_view text) {
    Script script;
    int number = 0;
    std::size_t position = 0;
    // The comparison includes the end of the text, so a text ending in a line feed gives one last
    // empty line, which is skipped. Without a line feed, position ends one past the size and the
    // loop stops.
    while (position <= text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        // Counted before blank lines and comments are skipped, so that messages carry the line's
        // number in the file.
        ++number;
        // Lines ending in a carriage return and line feed are read like the others; otherwise the
        // return would become part of the last argument.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t start = 0;
        while (start < line.size() && isBlank(line[start])) ++start;
        // A hash sign starts a comment only as the first character after blanks; in "nickname #1"
        // it is part of the name.
        if (start == line.size() || line[start] == '#') continue;
        std::size_t wordEnd = start;
        while (wordEnd < line.size() && !isBlank(line[wordEnd])) ++wordEnd;
        ScriptCommand command;
        command.line = number;
        command.word = std::string(line.substr(start, wordEnd - start));
        command.args = words(line.substr(wordEnd));
        // Exactly one blank is dropped and the others are kept, so free text such as a nickname or
        // a search arrives as written.
        if (wordEnd < line.size()) command.rest = std::string(line.substr(wordEnd + 1));
        const std::string problem = check(command);
        if (!problem.empty()) return "script:" + std::to_string(number) + ": " + problem;
        script.commands_.push_back(std::move(command));
    }
    return script;
}

std::variant<Script, std::string> Script::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read script " + path + ": no such file, or not readable";
    std::ostringstream text;
    // An empty file leaves the string empty, which parses to a script with no commands.
    text << in.rdbuf();
    if (in.bad()) return "cannot read script " + path;
    return parse(text.str());
}

}  // namespace app
