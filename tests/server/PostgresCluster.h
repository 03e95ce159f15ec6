// A PostgreSQL server of the test's own: initdb into a temporary folder, listening on a free
// port of 127.0.0.1 (and a socket in that folder), stopped and removed on destruction. As root
// it runs the PostgreSQL programs as the `postgres` user, since initdb refuses root. A cluster
// that cannot be started throws with the server's log, so a test never passes without it.
#pragma once

#include <memory>
#include <string>

#include "tests/server/Process.h"

namespace kvtest {

class PostgresCluster {
  public:
    PostgresCluster();
    ~PostgresCluster();
    // One cluster for the whole test program, started on first use, stopped at exit.
    static PostgresCluster& shared();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // A libpq connection string for database `dbname` of this cluster.
    std::string conninfo(const std::string& dbname = "postgres") const;
    // Creates an empty database and gives its connection string.
    std::string createDatabase(const std::string& dbname);
    unsigned short port() const { return port_; }
    // Stops the server (fast shutdown: open connections are dropped) and starts it again on the
    // same port and data, for the tests of a database that goes away and comes back.
    void stop();
    void start();

  private:
    bool startOn(unsigned short port);
    std::vector<std::string> asOwner(std::vector<std::string> argv) const;
    std::string bin(const std::string& program) const;

    // Under /tmp: the `postgres` user must reach it, whatever TMPDIR says.
    TempDir dir_{"kelvaro-pg", "/tmp"};
    std::string bindir_;
    std::string data_;
    unsigned short port_ = 0;
    bool running_ = false;
};

}  // namespace kvtest
