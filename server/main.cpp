// kelvaro-server: the shared canvases' HTTP endpoint. Parses the command line and the
// environment, opens the storage (SQLite by default, PostgreSQL with --postgres), serves until
// SIGTERM or SIGINT, then drains and tears down in an order where nothing outlives what it
// refers to. `kelvaro-server backup` copies a SQLite database that a server may be writing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Classes/render/Cores.h"
#include "server/crypto/Digest.h"
#include "server/http/AccessLog.h"
#include "server/http/HttpServer.h"
#include "server/http/WebApp.h"
#include "server/live/ChangeHub.h"
#include "server/live/SseStreams.h"
#include "server/metrics/ServerMetrics.h"
#include "server/service/Service.h"
#include "server/service/StorageExecutor.h"
#include "server/storage/PostgresStorage.h"
#include "server/storage/SqliteStorage.h"

namespace {

// Turns two sources of settings into one Options value and then builds the server from it. parse
// collects the raw texts, apply converts and range-checks each of them, and a refused value ends
// the process through usageError before any storage is opened. The connection limit is fitted to
// the process's file limit next, because the number of streams is later derived from it. main then
// creates its objects on the stack in dependency order, with the hub in the middle: the storage's
// hints and the service reach it through callbacks, and the streams read from it. When the
// server's run returns, explicit stops come before the destructors, and their order matters.
constexpr const char* kUsage =
    "usage: kelvaro-server [--host 127.0.0.1] [--port 8080] [--db PATH | --postgres CONNINFO]\n"
    "                      [--threads N] [--max-body BYTES] [--max-points N]\n"
    "                      [--max-connections N] [--max-per-address N]\n"
    "                      [--max-streams-per-address N] [--ipv6-prefix BITS]\n"
    "                      [--trusted-proxy ADDRESS/PREFIX]...\n"
    "                      [--max-unfinished-per-address BYTES] [--min-send-rate BYTES]\n"
    "                      [--max-queued-bytes BYTES] [--write-rate N] [--write-burst N]\n"
    "                      [--search-rate N] [--search-burst N]\n"
    "                      [--preview-rate N] [--preview-canvas-rate N]\n"
    "                      [--storage-timeout MS] [--secret-key KEY]\n"
    "                      [--picture-threads N] [--slow-picture MS] [--picture-memory BYTES]\n"
    "                      [--web DIR] [--metrics-from ADDRESS/PREFIX]...\n"
    "                      [--access-log FILE|-] [--drain-seconds N]\n"
    "       kelvaro-server backup [--db PATH] OUT\n"
    "  --host             address to listen on (default 127.0.0.1)\n"
    "  --port             TCP port, 0 for a free one (default 8080)\n"
    "  --db               SQLite database file (default kelvaro-server.sqlite3)\n"
    "  --postgres         libpq connection string, e.g. \"host=db dbname=kelvaro\"\n"
    "  --threads          I/O threads (default: the cores the process may run on)\n"
    "  --max-body         largest command line in bytes (default 1048576)\n"
    "  --max-points       most points of one stroke (default 100000)\n"
    "  --max-connections  most open connections (default 10000; lowered to what the limit\n"
    "                     of open files leaves)\n"
    "  --max-per-address  most open connections of one client address, change streams\n"
    "                     apart (default 64)\n"
    "  --max-streams-per-address  most change streams of one client address (default 32)\n"
    "  --ipv6-prefix      leading bits of an IPv6 address that make one client (default 64)\n"
    "  --trusted-proxy    a proxy (address or range) whose X-Forwarded-For names the client;\n"
    "                     may be given again for more\n"
    "  --max-unfinished-per-address  bytes of request bodies being received from one\n"
    "                     address (default 16777216)\n"
    "  --min-send-rate    bytes a second a client must take of a reply (default 16384)\n"
    "  --max-queued-bytes bytes of replies and change events held in all before their\n"
    "                     next pieces wait (default 268435456)\n"
    "  --write-rate       appends and deletes a second per address, 0 for no limit (default 50)\n"
    "  --write-burst      writes an address may send at once (default 500)\n"
    "  --search-rate      searches a second per address, 0 for no limit (default 5)\n"
    "  --search-burst     searches an address may send at once (default 20)\n"
    "  --preview-rate     previews a second per painter, 0 for no limit (default 30)\n"
    "  --preview-canvas-rate  previews a second per canvas, 0 for no limit (default 300)\n"
    "  --storage-timeout  milliseconds a storage call may take before the client gets 503\n"
    "                     (default 10000)\n"
    "  --secret-key       key of the hashes of clients' secrets, 16 bytes or more (default:\n"
    "                     KELVARO_SECRET_KEY, else one made on first start and kept in the\n"
    "                     database)\n"
    "  --picture-threads  threads that draw canvas pictures (default 2)\n"
    "  --slow-picture     a picture whose full redraw takes longer is kept and served\n"
    "                     marked stale for a while after a delete (default 3000)\n"
    "  --picture-memory   bytes of picture layers kept to draw new strokes on\n"
    "                     (default 67108864)\n"
    "  --web              serve the app for the browser from DIR (default: the one built in)\n"
    "  --metrics-from     a client (address or range) besides loopback that may read\n"
    "                     GET /metrics; may be given again for more\n"
    "  --access-log       one line per request to FILE, or to the standard output for -\n"
    "  --drain-seconds    on SIGTERM, how long the requests begun may take to finish\n"
    "                     (default 10)\n"
    "Every option may come from the environment instead: --max-body is KELVARO_MAX_BODY\n"
    "(KELVARO_ and the name in capitals, - as _; a list for an option given again, with\n"
    "commas); the command line wins. A listening socket handed over by the service manager\n"
    "(LISTEN_FDS) is served instead of --host and --port.\n"
    "backup copies the SQLite database at --db to OUT while a server may be writing it.\n";

// Holds the defaults for whatever neither the command line nor the environment gives. Some fields
// are only staging: trusted_proxies and ipv6_prefix are folded into http.clients, and
// limits.max_body is copied into http.max_body, at the end of parse. Changing them after that no
// longer reaches the HTTP side.
struct Options {
    kvserver::HttpOptions http;
    kvserver::Limits limits;
    kvserver::PictureOptions pictures;
    std::string db = "kelvaro-server.sqlite3";
    std::optional<std::string> postgres;
    // Needed because db already holds a default path, so its content cannot tell whether a
    // database was chosen. parse uses the flag to refuse --db together with --postgres.
    bool db_given = false;
    std::optional<std::string> web;
    int storage_timeout_ms = 10000;
    std::string secret_key;  // from --secret-key or KELVARO_SECRET_KEY; else the database's
    std::vector<kvserver::AddressRange> trusted_proxies;
    unsigned ipv6_prefix = 64;
    std::optional<std::string> access_log;
};

// PostgreSQL connections that write, one per writer thread.
std::size_t storageWriters(const Options& o) {
    // Two per I/O thread, held between 4 and 16: 1 thread gives 4, 3 give 6, and 12 give 16. The
    // descriptor estimate in fitConnectionsToFileLimit calls this too, so the connections opened
    // and the ones reckoned with stay in step.
    return std::clamp<std::size_t>(o.http.threads * 2, 4, 16);
}

// Threads (and connections) that read canvases, so that every I/O thread can have a read in
// progress: get_strokes and every picture request read the canvas's number first.
std::size_t storageReaders(const Options& o) {
    // One per I/O thread within the same bounds: 2 threads give 4 readers, 6 give 6, 32 give 16.
    // main passes the result to the executor, and the descriptor estimate counts it for both kinds
    // of storage.
    return std::clamp<std::size_t>(o.http.threads, 4, 16);
}

// Exits with status 2, while failures at run time return 1 from main or backup. Since std::exit
// does not unwind main's stack, it is called only before main has built its storage and server
// objects. Being noreturn, it lets callers go on after a failed check without an else branch.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "kelvaro-server: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Reads an unsigned decimal number and accepts only a complete match within min and max, both
// included. The option text passed in serves only the message, so a value from the environment is
// refused under its variable's name.
std::size_t number(std::string_view option, std::string_view text, std::size_t min,
                   std::size_t max) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end must be compared as well:
    // "64k" parses as 64 but leaves the k and is refused. Empty text, a leading space or sign, and
    // a number too large for size_t come back as errors in ec.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        usageError(std::string(option) + " expects a whole number from " + std::to_string(min) +
                   " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
    }
    return value;
}

// Every option: its name, and whether it may be given again to add to a list (from the
// environment, such a list is separated by commas).
struct OptionName {
    std::string_view name;
    bool repeated = false;
};
// parse checks names against this table and walks it for the environment, but the values are
// handled in apply's separate chain. A new option needs an entry here and a branch there: without
// the entry it is refused as unknown, and without the branch its value is accepted and dropped
// without a message.
constexpr OptionName kOptions[] = {{"--host"},
                                   {"--port"},
                                   {"--db"},
                                   {"--postgres"},
                                   {"--threads"},
                                   {"--max-body"},
                                   {"--max-points"},
                                   {"--max-connections"},
                                   {"--max-per-address"},
                                   {"--max-streams-per-address"},
                                   {"--ipv6-prefix"},
                                   {"--trusted-proxy", true},
                                   {"--max-unfinished-per-address"},
                                   {"--min-send-rate"},
                                   {"--max-queued-bytes"},
                                   {"--write-rate"},
                                   {"--write-burst"},
                                   {"--search-rate"},
                                   {"--search-burst"},
                                   {"--preview-rate"},
                                   {"--preview-canvas-rate"},
                                   {"--storage-timeout"},
                                   {"--secret-key"},
                                   {"--picture-threads"},
                                   {"--slow-picture"},
                                   {"--picture-memory"},
                                   {"--web"},
                                   {"--metrics-from", true},
                                   {"--access-log"},
                                   {"--drain-seconds"}};

// The environment's name of an option: --max-body is KELVARO_MAX_BODY.
std::string environmentName(std::string_view option) {
    std::string out = "KELVARO_";
    // substr(2) drops the two leading dashes, so a name must have at least two characters. Digits
    // pass through unchanged: --ipv6-prefix becomes KELVARO_IPV6_PREFIX.
    for (const char c : option.substr(2)) out += c == '-' ? '_' : char(std::toupper(c));
    return out;
}

// Dereferencing the result at the end relies on usageError not returning. An empty item, such as
// the one a trailing comma in an environment list leaves, comes through here as well.
kvserver::AddressRange addressRange(std::string_view shown, std::string_view value) {
    const auto range = kvserver::AddressRange::parse(value);
    if (!range) {
        usageError(std::string(shown) + " expects ADDRESS or ADDRESS/PREFIX, not \"" +
                   std::string(value) + "\"");
    }
    return *range;
}

// One option's value; `shown` is where it came from (the option, or its environment name),
// for the message that refuses it.
void apply(Options& o, std::string_view arg, std::string_view shown, std::string_view value) {
    // Single-valued options overwrite what was there, so the last call wins: --port 80 --port 90
    // leaves 90. The two repeatable options append instead, which is why parse must not apply both
    // sources for the same one.
    if (arg == "--host") {
        o.http.host = value;
    } else if (arg == "--port") {
        // The upper bound of 65535 makes the narrowing cast lossless.
        o.http.port = static_cast<unsigned short>(number(shown, value, 0, 65535));
    } else if (arg == "--db") {
        o.db = value;
        o.db_given = true;
    } else if (arg == "--postgres") {
        o.postgres = std::string(value);
    } else if (arg == "--threads") {
        o.http.threads = number(shown, value, 1, 1024);
    } else if (arg == "--max-body") {
        o.limits.max_body = number(shown, value, 64, std::size_t(1) << 30);
    } else if (arg == "--max-points") {
        o.limits.max_points = number(shown, value, 1, std::size_t(1) << 28);
    } else if (arg == "--max-per-address") {
        o.http.max_per_address = number(shown, value, 1, 1000000);
    } else if (arg == "--max-unfinished-per-address") {
        o.http.max_unfinished_per_address = number(shown, value, 64, std::size_t(1) << 40);
    } else if (arg == "--min-send-rate") {
        o.http.min_send_rate = number(shown, value, 1, std::size_t(1) << 40);
    } else if (arg == "--max-queued-bytes") {
        o.http.max_queued_bytes = number(shown, value, 1, std::size_t(1) << 40);
    } else if (arg == "--write-rate") {
        // Rates may be 0, which the usage text gives as no limit, while the bursts start at 1.
        // Both are read as whole numbers and only then turned into doubles, so a fraction such as
        // 0.5 is refused.
        o.limits.write_rate = double(number(shown, value, 0, 1000000));
    } else if (arg == "--write-burst") {
        o.limits.write_burst = double(number(shown, value, 1, 100000000));
    } else if (arg == "--search-rate") {
        o.limits.search_rate = double(number(shown, value, 0, 1000000));
    } else if (arg == "--search-burst") {
        o.limits.search_burst = double(number(shown, value, 1, 100000000));
    } else if (arg == "--preview-rate") {
        o.limits.preview_rate = double(number(shown, value, 0, 1000000));
    } else if (arg == "--preview-canvas-rate") {
        o.limits.preview_canvas_rate = double(number(shown, value, 0, 1000000));
    } else if (arg == "--storage-timeout") {
        o.storage_timeout_ms = int(number(shown, value, 100, 3600000));
    } else if (arg == "--secret-key") {
        o.secret_key = value;
    } else if (arg == "--max-connections") {
        o.http.max_connections = number(shown, value, 1, 1000000);
    } else if (arg == "--max-streams-per-address") {
        o.http.max_streams_per_address = number(shown, value, 1, 1000000);
    } else if (arg == "--ipv6-prefix") {
        o.ipv6_prefix = unsigned(number(shown, value, 1, 128));
    } else if (arg == "--trusted-proxy") {
        o.trusted_proxies.push_back(addressRange(shown, value));
    } else if (arg == "--metrics-from") {
        o.http.metrics_from.push_back(addressRange(shown, value));
    } else if (arg == "--access-log") {
        o.access_log = std::string(value);
    } else if (arg == "--drain-seconds") {
        o.http.drain = std::chrono::seconds(number(shown, value, 0, 3600));
    } else if (arg == "--web") {
        std::error_code ec;
        // The overload with an error_code returns false instead of throwing, so a missing path and
        // one that cannot be examined both end in the usage message. The check is made once, while
        // options are read.
        if (!std::filesystem::is_directory(std::string(value), ec))
            usageError(std::string(shown) + " expects a directory, not \"" + std::string(value) +
                       "\"");
        o.web = std::string(value);
    } else if (arg == "--picture-threads") {
        o.pictures.threads = number(shown, value, 1, 64);
    } else if (arg == "--slow-picture") {
        o.pictures.slow_render = std::chrono::milliseconds(number(shown, value, 0, 3600000));
    } else if (arg == "--picture-memory") {
        o.pictures.layer_memory = number(shown, value, 0, std::size_t(1) << 40);
    }
}

// Works in three steps: collect the command line's pairs without interpreting their values, apply
// the environment for options not among them, then apply the pairs. Checks that involve more than
// one option come last, once both sources are in.
Options parse(int argc, char** argv) {
    Options o;
    // Set before either source is applied, so that --threads or its variable simply replaces it.
    o.http.threads = coresAllowed();
    std::vector<std::pair<std::string_view, std::string_view>> given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Recognised only where an option name is expected: in "--db --help" the second word is
        // taken as the database path. Arguments after it are not looked at.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        const bool known = std::any_of(std::begin(kOptions), std::end(kOptions),
                                       [arg](const OptionName& n) { return n.name == arg; });
        if (!known) usageError("unknown option: " + std::string(arg));
        if (i + 1 >= argc) usageError("missing value: " + std::string(arg));
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // dashes. The stored views point into argv, which outlives this function.
        given.emplace_back(arg, argv[++i]);
    }
    const auto onCommandLine = [&given](std::string_view name) {
        return std::any_of(given.begin(), given.end(),
                           [name](const auto& g) { return g.first == name; });
    };
    // The environment first, so that the command line wins; a storage chosen there sets aside
    // the environment's choice of either.
    const bool storage_given = onCommandLine("--db") || onCommandLine("--postgres");
    for (const OptionName& option : kOptions) {
        // An option on the command line replaces its variable entirely, lists included: one
        // --trusted-proxy there means that nothing from KELVARO_TRUSTED_PROXY is added.
        if (onCommandLine(option.name)) continue;
        // Without this, KELVARO_POSTGRES in the environment and --db on the command line would
        // both be applied, and the exclusion check below would refuse the start. Two storages
        // chosen in the environment alone are still refused.
        if (storage_given && (option.name == "--db" || option.name == "--postgres")) continue;
        const std::string name = environmentName(option.name);
        const char* env = std::getenv(name.c_str());
        // Only an unset variable is skipped. One set to nothing counts as given, so an empty
        // KELVARO_PORT reaches number and is refused.
        if (env == nullptr) continue;
        std::string_view value = env;
        // For "a,b" the first pass applies "a" and drops two characters; the second finds no
        // comma, applies "b" whole and leaves the loop. Items are not trimmed, so a space after a
        // comma stays part of the next one.
        while (option.repeated) {
            const std::size_t comma = value.find(',');
            apply(o, option.name, name, value.substr(0, comma));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        if (!option.repeated) apply(o, option.name, name, value);
    }
    for (const auto& [arg, value] : given) apply(o, arg, arg, value);
    if (o.postgres && o.db_given) usageError("--db and --postgres exclude each other");
    // Never echoed: a refusal names the rule, not the value.
    if (!o.secret_key.empty() && o.secret_key.size() < 16)
        usageError("the secret key (--secret-key or KELVARO_SECRET_KEY) needs 16 bytes or more");
    // Copied only now, when both sources have had their say, so that the HTTP side and the command
    // limits work with the same bound.
    o.http.max_body = o.limits.max_body;
    o.http.clients = kvserver::ClientAddresses(o.trusted_proxies, o.ipv6_prefix);
    return o;
}

// Every connection is a file descriptor: raise the limit to as many as the system lets this
// process have, and serve no more connections than fit in it beside the descriptors the
// storage, the listener, the I/O threads and the pictures take. A server that runs out of
// descriptors cannot even accept the connection that would be refused.
void fitConnectionsToFileLimit(Options& o) {
    rlimit limit{};
    // If the limit cannot be read, the configured number of connections stands.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // The structure already holds the value that was asked for, so after a failed raise it is
        // read again: the sums below must use the limit really in force.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) return;
    // Three descriptors per SQLite connection (the file, its log and its shared memory).
    const std::size_t storage =
        o.postgres ? 2 * storageWriters(o) + storageReaders(o) + 8 : 3 * storageReaders(o) + 24;
    // With SQLite, 8 I/O threads and 2 picture threads there are 8 readers: storage is 3 * 8 + 24
    // = 48, and beside is 64 + 48 + 32 + 4 = 148. A limit of 1024 files then leaves 876
    // connections, so the default of 10000 is lowered to 876.
    const std::size_t beside = 64 + storage + 4 * o.http.threads + 2 * o.pictures.threads;
    const auto files = std::size_t(limit.rlim_cur);
    // The comparison keeps the unsigned subtraction from wrapping round to a huge number, which
    // would pass the next test and leave the limit unlowered. When the files do not cover the
    // reserve, one connection is still allowed.
    const std::size_t fitted = files > beside + 1 ? files - beside : 1;
    if (fitted >= o.http.max_connections) return;
    std::fprintf(stderr,
                 "kelvaro-server: --max-connections lowered from %zu to %zu: the limit of open "
                 "files is %zu, and %zu of them are kept for the database, the listener and "
                 "the threads\n",
                 o.http.max_connections, fitted, files, beside);
    o.http.max_connections = fitted;
}

// The hints of other processes and this one's announcements to them; the hub stops announcing
// before the hints go.
struct Listening {
    // Ties the hub's outgoing callbacks to the lifetime of the hints they call. The hub is held by
    // reference and must outlive this object. The hints may be null, and then no callbacks are
    // installed.
    Listening(kvserver::live::ChangeHub& hub, std::unique_ptr<kvserver::ChangeHints> hints)
        : hub(hub), hints(std::move(hints)) {
        // this-> matters here: the bare name is the constructor's parameter, which is null after
        // the move. The lambdas keep the raw pointer because ownership stays with the member.
        if (this->hints) {
            hub.announceTo([h = this->hints.get()](std::string_view canvas, std::size_t count,
                                                   const std::vector<std::string>& users) {
                h->announceWatchers(canvas, count, users);
            });
            hub.sharePreviewsTo([h = this->hints.get()](std::string_view canvas,
                                                        std::string_view painter,
                                                        std::string_view line) {
                h->sharePreview(canvas, painter, line);
            });
        }
    }
    // A destructor's body runs before its members are destroyed, so both callbacks are replaced by
    // empty ones while the hints they point to still exist.
    ~Listening() {
        hub.announceTo({});
        hub.sharePreviewsTo({});
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    kvserver::live::ChangeHub& hub;
    std::unique_ptr<kvserver::ChangeHints> hints;
};

// A listening socket handed over by the service manager (the LISTEN_FDS protocol of socket
// activation): descriptor 3, when LISTEN_PID names this process. The variables are removed so
// that nothing started from here takes them for its own. -1 when none was handed over.
int handedOverSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // Variables inherited from a process with another id are ignored, though still removed below.
    // A LISTEN_PID that is not a number reads as 0 and matches no process here.
    const bool for_us = pid != nullptr && fds != nullptr && std::atoll(pid) == ::getpid();
    const int count = for_us ? std::atoi(fds) : 0;
    // Comes after the count is worked out, since the pointers from getenv may no longer be valid
    // once their variables are removed.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    if (count < 1) return -1;
    constexpr int kFirst = 3;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    // SO_ACCEPTCONN tells whether listen was already called on the socket. A descriptor that is
    // closed, is no socket, or is bound but not yet listening is refused at the start, before the
    // server tries to accept on it.
    if (::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting)
        usageError("LISTEN_FDS: descriptor 3 is not a listening socket");
    if (count > 1)
        std::fprintf(stderr, "kelvaro-server: %d sockets handed over, serving the first\n", count);
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    return kFirst;
}

// kelvaro-server backup [--db PATH] OUT
int backup(int argc, char** argv) {
    // Repeats the default of Options::db, because this command does not go through parse; the two
    // must stay equal for a backup without --db to copy the database a default server uses. The
    // environment replaces it, and --db replaces both.
    std::string db = "kelvaro-server.sqlite3";
    if (const char* env = std::getenv(environmentName("--db").c_str())) db = env;
    std::optional<std::string> out;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A --db without a value fails this test, starts with a dash and so falls through to the
        // usage error. A second file name lands there too, because out is already filled.
        if (arg == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (!arg.starts_with("-") && !out) {
            out = std::string(arg);
        } else {
            usageError("backup expects [--db PATH] OUT, not \"" + std::string(arg) + "\"");
        }
    }
    if (!out) usageError("backup expects the file to copy to");
    try {
        const long long pages = kvserver::backupSqlite(db, *out);
        std::printf("copied %s to %s: %lld pages\n", db.c_str(), out->c_str(), pages);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaro-server: backup: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument; anywhere else the word is an unknown option or some
    // option's value.
    if (argc > 1 && std::string_view(argv[1]) == "backup") return backup(argc, argv);
    Options parsed = parse(argc, argv);
    // Must follow parse, since the estimate needs the thread counts and the kind of storage, and
    // must precede the streams below, whose number comes from the possibly lowered limit.
    fitConnectionsToFileLimit(parsed);
    parsed.http.listen_fd = handedOverSocket();
    const Options& options = parsed;
    // By default, writing to a connection its client has closed would end the whole process.
    // Ignored, the write fails with an error that concerns that connection alone.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Made first and gone last: everything below counts in it.
        kvserver::metrics::ServerMetrics metrics;
        // Declared ahead of the server, which gets a plain pointer to it, so it is destroyed after
        // the server. It stays empty when no log was asked for.
        std::optional<kvserver::AccessLog> access_log;
        if (options.access_log) access_log.emplace(*options.access_log);
        std::unique_ptr<kvserver::Storage> storage;
        if (options.postgres) {
            storage = kvserver::makePostgresStorage(*options.postgres, storageWriters(options),
                                                    options.storage_timeout_ms);
        } else {
            storage = kvserver::makeSqliteStorage(options.db, options.storage_timeout_ms);
        }
        // The key of the secrets' hashes: the operator's, or one made on first start and kept in
        // the database, so that every process on it and every restart compares alike.
        std::string key = options.secret_key;
        // The random candidate is 32 bytes written as 64 hex characters, and it is drawn on each
        // start without a given key. The key used is what setting returns, not the candidate
        // itself.
        if (key.empty())
            key = storage->setting("secret_key", kvcrypto::hexOf(kvcrypto::randomBytes(32)));
        kvserver::StorageExecutor executor(*storage, storageReaders(options), kvserver::systemNowMs,
                                           std::chrono::seconds(10), 1, &metrics);
        // Every reply and change event held in memory, whoever builds it, within one cap.
        kvserver::ByteBudget held(options.http.max_queued_bytes);
        kvserver::live::ChangeHub::Options live;
        live.largest_change = options.limits.max_body;
        // Declared before the hints, the service and the streams, whose callbacks capture it by
        // reference, so that they are destroyed first when the scope ends.
        kvserver::live::ChangeHub hub(executor, live, &held);
        // A change made here is hinted at once; one made by another process on the same
        // database comes as the storage's hint, beside the watcher counts of the others.
        const Listening listening(
            hub,
            storage->listenForChanges(kvserver::HintHandlers{
                [&hub](std::string_view canvas, std::int64_t seq) { hub.changed(canvas, seq); },
                [&hub](std::string_view canvas, std::string_view process, std::size_t count,
                       std::vector<std::string> users) {
                    hub.watchersElsewhere(canvas, process, count, std::move(users));
                },
                [&hub](std::string_view canvas, std::string_view painter, std::string line) {
                    // Previews from other processes have their own entry, apart from hub.preview,
                    // which the service calls for those received here.
                    hub.previewFromElsewhere(canvas, painter, std::move(line));
                },
                [&hub] { hub.refresh(); }}));
        // An optional so that the teardown can end the pictures at a chosen point, while the
        // server still exists. By scope alone the server, declared later, would go first.
        std::optional<kvserver::CanvasPictures> pictures(std::in_place, *storage, options.pictures);
        // The key is moved in and must not be read from the local variable afterwards. The service
        // gets the hub only as two callbacks, one for stored changes and one for previews.
        kvserver::Service service(
            executor, *pictures, options.limits, held, std::move(key),
            [&hub](std::string_view canvas, std::int64_t seq) { hub.changed(canvas, seq); },
            [&hub](std::string_view canvas, std::string_view painter, std::string line) {
                hub.preview(canvas, painter, std::move(line));
            });
        // The backlog bound is the larger of 4 MiB and twice the largest body: the default body of
        // 1 MiB gives 4 MiB, and one of 8 MiB gives 16 MiB. Raising --max-body thus keeps the
        // bound at no less than two bodies.
        kvserver::live::SseStreams streams(
            hub, kvserver::live::SseStreams::streamsFor(options.http.max_connections),
            std::max<std::size_t>(std::size_t(4) << 20, 2 * options.limits.max_body),
            [&service](const kvserver::Caller& caller, kvserver::Service::Vouched done) {
                service.vouch(caller, std::move(done));
            });
        // What the others keep, read when scraped.
        using Kind = kvserver::metrics::ServerMetrics::Kind;
        // Each sampler reads its owner through a captured reference when metrics are scraped, so
        // the list is declared after all the objects it reads and is emptied before any of them
        // goes.
        std::vector<kvserver::metrics::ServerMetrics::Sampler> sampled;
        sampled.push_back(metrics.sample("kelvaro_queued_reply_bytes",
                                         "Bytes of replies and change events held in memory",
                                         Kind::Gauge, [&held] { return double(held.held()); }));
        const auto& drawn = *pictures;
        sampled.push_back(metrics.sample(
            "kelvaro_pictures_drawn_total", "Canvas pictures drawn, in full or over kept layers",
            Kind::Counter, [&drawn] { return double(drawn.counts().full); }, {{"how", "full"}}));
        // Same metric name and help as the one before; only the label differs, so the two counts
        // form one series family that can be summed or split by how.
        sampled.push_back(metrics.sample(
            "kelvaro_pictures_drawn_total", "Canvas pictures drawn, in full or over kept layers",
            Kind::Counter, [&drawn] { return double(drawn.counts().on_top); },
            {{"how", "on_top"}}));
        sampled.push_back(metrics.sample(
            "kelvaro_pictures_from_cache_total", "Picture requests answered from a kept picture",
            Kind::Counter, [&drawn] { return double(drawn.counts().from_cache); }));
        sampled.push_back(metrics.sample(
            "kelvaro_previews_dropped_total",
            "Previews of strokes in progress not sent: over a rate, or to a watcher behind",
            Kind::Counter, [&hub] { return double(hub.previewsDropped()); }, {{"why", "behind"}}));
        sampled.push_back(metrics.sample(
            "kelvaro_previews_dropped_total",
            "Previews of strokes in progress not sent: over a rate, or to a watcher behind",
            Kind::Counter, [&service] { return double(service.previewsLimited()); },
            {{"why", "rate"}}));
        std::optional<kvserver::WebApp> web;
        // A copy, because the options are constant from here on and these pointers exist only now.
        // What they point to is declared before the server and outlives it.
        kvserver::HttpOptions http = options.http;
        http.budget = &held;
        http.metrics = &metrics;
        if (access_log) http.access_log = &*access_log;
        if (options.web) http.web = &web.emplace(*options.web);
        kvserver::HttpServer server(http, service, &streams);
        std::printf("listening on %s\n", server.url().c_str());
        // Standard output to a pipe or file is buffered in blocks, so without the flush whoever
        // waits for this line would not see it while run is blocking.
        std::fflush(stdout);
        server.run();
        // The teardown: nothing is handed to the streams' threads any more; the storage's
        // threads finish their jobs and callbacks, the last of which may hold a connection;
        // the pictures' threads too. Only then do the connections and the server go.
        hub.stop();
        executor.stop();
        // Has to come before the pictures are reset: drawn refers to the object inside the
        // optional, and a scrape after the reset would read a destroyed object.
        sampled.clear();
        pictures.reset();
    } catch (const std::exception& e) {
        // Reached when construction or serving throws. The explicit stops above are then passed
        // over, and whatever had been built is destroyed in reverse order of declaration before
        // the message is printed.
        std::fprintf(stderr, "kelvaro-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
