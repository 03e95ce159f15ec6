/*
 * Drives a private PostgreSQL server through initdb and pg_ctl, run as child processes. The
 * constructor finds the programs, prepares the folder, creates the data and tries ports until the
 * server runs. After that running_ tells stop(), start() and the destructor whether there is
 * something to do, while port_ outlasts a stop so that connection strings already given out keep
 * working.
 */
#include "tests/server/PostgresCluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace kvtest {

namespace {

// The newest PostgreSQL of Debian's layout (/usr/lib/postgresql/<version>/bin), else PATH.
std::string findBindir() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // With the error_code a missing directory gives an empty loop instead of an exception, and the
    // empty result makes bin() use bare names, which are searched in PATH.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (std::filesystem::exists(entry.path() / "bin" / "initdb"))
            found.push_back(entry.path() / "bin");
    }
    if (found.empty()) return {};
    // Compared as numbers, since as text "9" would sort after "16".
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::stoi(a.parent_path().filename().string()) <
               std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
}

}  // namespace

std::string PostgresCluster::bin(const std::string& program) const {
    return bindir_.empty() ? program : bindir_ + "/" + program;
}

std::vector<std::string> PostgresCluster::asOwner(std::vector<std::string> argv) const {
    if (geteuid() != 0) return argv;
    // The "--" ends runuser's own options, so that "-D" and the like reach the PostgreSQL program.
    argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return argv;
}

// data_ is built from dir_, which works because the header declares dir_ first.
PostgresCluster::PostgresCluster() : bindir_(findBindir()), data_(dir_.path() + "/data") {
    const std::string log = dir_.path() + "/setup.log";
    if (geteuid() == 0) {
        const passwd* owner = getpwnam("postgres");
        if (owner == nullptr)
            throw std::runtime_error("PostgreSQL test cluster: there is no user `postgres`");
        // mkdtemp makes the folder accessible to its owner only, here root, so `postgres` could
        // not create the data in it without this.
        if (chown(dir_.path().c_str(), owner->pw_uid, owner->pw_gid) != 0)
            throw std::runtime_error("PostgreSQL test cluster: cannot hand " + dir_.path() +
                                     " to `postgres`");
    }
    // "trust" asks for no password, and the superuser named here must be the one conninfo() uses.
    if (runProgram(asOwner({bin("initdb"), "-D", data_, "-A", "trust", "-U", "kelvaro", "-E",
                            "UTF8", "--no-sync"}),
                   log) != 0) {
        throw std::runtime_error("PostgreSQL test cluster: initdb failed:\n" + readFile(log));
    }
    // A port taken between freePort() and the start is retried with another one.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) startOn(freePort());
    if (!running_) {
        throw std::runtime_error("PostgreSQL test cluster: the server did not start:\n" +
                                 readFile(log) + readFile(dir_.path() + "/server.log"));
    }
}

// Since pg_ctl waits (-w, at most 60 seconds), true means that the server is ready for
// connections.
bool PostgresCluster::startOn(unsigned short port) {
    port_ = port;
    // The socket goes into the test's folder rather than the default one, which this user may not
    // be able to write. fsync can be off as the data is thrown away.
    const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                                " -k " + dir_.path() + " -c fsync=off -c max_connections=200";
    running_ = runProgram(asOwner({bin("pg_ctl"), "-D", data_, "-l", dir_.path() + "/server.log",
                                   "-w", "-t", "60", "-o", options, "start"}),
                          dir_.path() + "/setup.log") == 0;
    return running_;
}

void PostgresCluster::stop() {
    if (!running_) return;
    runProgram(asOwner({bin("pg_ctl"), "-D", data_, "-m", "fast", "-w", "stop"}),
               dir_.path() + "/setup.log");
    running_ = false;
}

void PostgresCluster::start() {
    // Uses the old port with no retry on another: callers hold connection strings that name it.
    if (!running_ && !startOn(port_)) {
        throw std::runtime_error("PostgreSQL test cluster: the server did not start again:\n" +
                                 readFile(dir_.path() + "/server.log"));
    }
}

// The server has to stop here, before dir_ is destroyed as a member and removes the files under
// it.
PostgresCluster::~PostgresCluster() {
    if (running_) {
        runProgram(asOwner({bin("pg_ctl"), "-D", data_, "-m", "fast", "-w", "stop"}),
                   dir_.path() + "/setup.log");
    }
}

PostgresCluster& PostgresCluster::shared() {
    // Should the constructor throw, the static stays uninitialized and the next call tries again.
    static PostgresCluster cluster;
    return cluster;
}

std::string PostgresCluster::conninfo(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=kelvaro dbname=" + dbname;
}

// The name goes into the SQL unquoted, so it must be a plain lower-case identifier: "Db1" would
// create "db1", while the returned string asks for "Db1".
std::string PostgresCluster::createDatabase(const std::string& dbname) {
    PGconn* conn = PQconnectdb(conninfo().c_str());
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        // Copied into a string because PQfinish frees libpq's message; PQfinish is needed even
        // after a failed connection.
        error = PQerrorMessage(conn);
    } else {
        PGresult* r = PQexec(conn, ("CREATE DATABASE " + dbname).c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(conn);
    if (!error.empty()) throw std::runtime_error("CREATE DATABASE " + dbname + ": " + error);
    return conninfo(dbname);
}

}  // namespace kvtest
