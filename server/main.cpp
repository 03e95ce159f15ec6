// kelvaro-server: the shared canvases' HTTP endpoint. Parses the command line, opens the
// storage (SQLite by default, PostgreSQL with --postgres), serves until SIGTERM or SIGINT.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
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

#include "server/crypto/Digest.h"
#include "server/http/HttpServer.h"
#include "server/http/WebApp.h"
#include "server/live/ChangeHub.h"
#include "server/live/SseStreams.h"
#include "server/service/Service.h"
#include "server/service/StorageExecutor.h"
#include "server/storage/PostgresStorage.h"
#include "server/storage/SqliteStorage.h"

namespace {

constexpr const char* kUsage =
    "usage: kelvaro-server [--host 127.0.0.1] [--port 8080] [--db PATH | --postgres CONNINFO]\n"
    "                      [--threads N] [--max-body BYTES] [--max-points N]\n"
    "                      [--max-connections N] [--max-per-address N]\n"
    "                      [--max-streams-per-address N] [--ipv6-prefix BITS]\n"
    "                      [--trusted-proxy ADDRESS/PREFIX]...\n"
    "                      [--max-unfinished-per-address BYTES] [--min-send-rate BYTES]\n"
    "                      [--max-queued-bytes BYTES] [--write-rate N] [--write-burst N]\n"
    "                      [--search-rate N] [--search-burst N]\n"
    "                      [--storage-timeout MS] [--secret-key KEY]\n"
    "                      [--picture-threads N] [--slow-picture MS] [--picture-memory BYTES]\n"
    "                      [--web DIR]\n"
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
    "  --web              serve the app for the browser from DIR (default: the one built in)\n";

struct Options {
    kvserver::HttpOptions http;
    kvserver::Limits limits;
    kvserver::PictureOptions pictures;
    std::string db = "kelvaro-server.sqlite3";
    std::optional<std::string> postgres;
    bool db_given = false;
    std::optional<std::string> web;
    int storage_timeout_ms = 10000;
    std::string secret_key;  // from --secret-key or KELVARO_SECRET_KEY; else the database's
    std::vector<kvserver::AddressRange> trusted_proxies;
    unsigned ipv6_prefix = 64;
};

// PostgreSQL connections that write, one per writer thread.
std::size_t storageWriters(const Options& o) {
    return std::clamp<std::size_t>(o.http.threads * 2, 4, 16);
}

// Threads (and connections) that read canvases, so that every I/O thread can have a read in
// progress: get_strokes and every picture request read the canvas's number first.
std::size_t storageReaders(const Options& o) {
    return std::clamp<std::size_t>(o.http.threads, 4, 16);
}

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "kelvaro-server: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

std::size_t number(std::string_view option, std::string_view text, std::size_t min,
                   std::size_t max) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        usageError(std::string(option) + " expects a whole number from " + std::to_string(min) +
                   " to " + std::to_string(max) + ", not \"" + std::string(text) + "\"");
    }
    return value;
}

// The cores this process may run on (taskset, a container's CPU set), which the machine's
// count of cores ignores.
std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::size_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

Options parse(int argc, char** argv) {
    Options o;
    o.http.threads = usableCores();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) usageError("unknown option or missing value: " + std::string(arg));
        const std::string_view value = argv[++i];
        if (arg == "--host") {
            o.http.host = value;
        } else if (arg == "--port") {
            o.http.port = static_cast<unsigned short>(number(arg, value, 0, 65535));
        } else if (arg == "--db") {
            o.db = value;
            o.db_given = true;
        } else if (arg == "--postgres") {
            o.postgres = std::string(value);
        } else if (arg == "--threads") {
            o.http.threads = number(arg, value, 1, 1024);
        } else if (arg == "--max-body") {
            o.limits.max_body = number(arg, value, 64, std::size_t(1) << 30);
        } else if (arg == "--max-points") {
            o.limits.max_points = number(arg, value, 1, std::size_t(1) << 28);
        } else if (arg == "--max-per-address") {
            o.http.max_per_address = number(arg, value, 1, 1000000);
        } else if (arg == "--max-unfinished-per-address") {
            o.http.max_unfinished_per_address = number(arg, value, 64, std::size_t(1) << 40);
        } else if (arg == "--min-send-rate") {
            o.http.min_send_rate = number(arg, value, 1, std::size_t(1) << 40);
        } else if (arg == "--max-queued-bytes") {
            o.http.max_queued_bytes = number(arg, value, 1, std::size_t(1) << 40);
        } else if (arg == "--write-rate") {
            o.limits.write_rate = double(number(arg, value, 0, 1000000));
        } else if (arg == "--write-burst") {
            o.limits.write_burst = double(number(arg, value, 1, 100000000));
        } else if (arg == "--search-rate") {
            o.limits.search_rate = double(number(arg, value, 0, 1000000));
        } else if (arg == "--search-burst") {
            o.limits.search_burst = double(number(arg, value, 1, 100000000));
        } else if (arg == "--storage-timeout") {
            o.storage_timeout_ms = int(number(arg, value, 100, 3600000));
        } else if (arg == "--secret-key") {
            o.secret_key = value;
        } else if (arg == "--max-connections") {
            o.http.max_connections = number(arg, value, 1, 1000000);
        } else if (arg == "--max-streams-per-address") {
            o.http.max_streams_per_address = number(arg, value, 1, 1000000);
        } else if (arg == "--ipv6-prefix") {
            o.ipv6_prefix = unsigned(number(arg, value, 1, 128));
        } else if (arg == "--trusted-proxy") {
            const auto range = kvserver::AddressRange::parse(value);
            if (!range) {
                usageError("--trusted-proxy expects ADDRESS or ADDRESS/PREFIX, not \"" +
                           std::string(value) + "\"");
            }
            o.trusted_proxies.push_back(*range);
        } else if (arg == "--web") {
            std::error_code ec;
            if (!std::filesystem::is_directory(std::string(value), ec))
                usageError("--web expects a directory, not \"" + std::string(value) + "\"");
            o.web = std::string(value);
        } else if (arg == "--picture-threads") {
            o.pictures.threads = number(arg, value, 1, 64);
        } else if (arg == "--slow-picture") {
            o.pictures.slow_render = std::chrono::milliseconds(number(arg, value, 0, 3600000));
        } else if (arg == "--picture-memory") {
            o.pictures.layer_memory = number(arg, value, 0, std::size_t(1) << 40);
        } else {
            usageError("unknown option: " + std::string(arg));
        }
    }
    if (o.postgres && o.db_given) usageError("--db and --postgres exclude each other");
    if (o.secret_key.empty()) {
        if (const char* env = std::getenv("KELVARO_SECRET_KEY")) o.secret_key = env;
    }
    // Never echoed: a refusal names the rule, not the value.
    if (!o.secret_key.empty() && o.secret_key.size() < 16)
        usageError("the secret key (--secret-key or KELVARO_SECRET_KEY) needs 16 bytes or more");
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
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) return;
    // Three descriptors per SQLite connection (the file, its log and its shared memory).
    const std::size_t storage =
        o.postgres ? 2 * storageWriters(o) + storageReaders(o) + 8 : 3 * storageReaders(o) + 24;
    const std::size_t beside = 64 + storage + 4 * o.http.threads + 2 * o.pictures.threads;
    const auto files = std::size_t(limit.rlim_cur);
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
    Listening(kvserver::live::ChangeHub& hub, std::unique_ptr<kvserver::ChangeHints> hints)
        : hub(hub), hints(std::move(hints)) {
        if (this->hints) {
            hub.announceTo([h = this->hints.get()](std::string_view canvas, std::size_t count) {
                h->announceWatchers(canvas, count);
            });
        }
    }
    ~Listening() { hub.announceTo({}); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    kvserver::live::ChangeHub& hub;
    std::unique_ptr<kvserver::ChangeHints> hints;
};

}  // namespace

int main(int argc, char** argv) {
    Options parsed = parse(argc, argv);
    fitConnectionsToFileLimit(parsed);
    const Options& options = parsed;
    std::signal(SIGPIPE, SIG_IGN);
    try {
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
        if (key.empty())
            key = storage->setting("secret_key", kvcrypto::hexOf(kvcrypto::randomBytes(32)));
        kvserver::StorageExecutor executor(*storage, storageReaders(options),
                                           kvserver::systemNowMs);
        // Every reply and change event held in memory, whoever builds it, within one cap.
        kvserver::ByteBudget held(options.http.max_queued_bytes);
        kvserver::live::ChangeHub::Options live;
        live.largest_change = options.limits.max_body;
        kvserver::live::ChangeHub hub(executor, live, &held);
        // A change made here is hinted at once; one made by another process on the same
        // database comes as the storage's hint, beside the watcher counts of the others.
        const Listening listening(
            hub,
            storage->listenForChanges(kvserver::HintHandlers{
                [&hub](std::string_view canvas, std::int64_t seq) { hub.changed(canvas, seq); },
                [&hub](std::string_view canvas, std::string_view process, std::size_t count) {
                    hub.watchersElsewhere(canvas, process, count);
                },
                [&hub] { hub.refresh(); }}));
        kvserver::live::SseStreams streams(
            hub, kvserver::live::SseStreams::streamsFor(options.http.max_connections),
            std::max<std::size_t>(std::size_t(4) << 20, 2 * options.limits.max_body));
        kvserver::CanvasPictures pictures(*storage, options.pictures);
        kvserver::Service service(
            executor, pictures, options.limits, held, std::move(key),
            [&hub](std::string_view canvas, std::int64_t seq) { hub.changed(canvas, seq); });
        std::optional<kvserver::WebApp> web;
        kvserver::HttpOptions http = options.http;
        http.budget = &held;
        if (options.web) http.web = &web.emplace(*options.web);
        kvserver::HttpServer server(http, service, &streams);
        std::printf("listening on %s\n", server.url().c_str());
        std::fflush(stdout);
        server.run();
        hub.stop();  // nothing is handed to the streams' threads once they are gone
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvaro-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
