#pragma once
// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary
// folder, listening only on a Unix socket in that folder, ended by its pid. The
// server refuses to run as root, so a test run by root starts it as "nobody".
// The server's programs come from `pg_config --bindir`, else the newest
// /usr/lib/postgresql/N/bin.
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarneltest {

class PgServer {
public:
    static constexpr const char* kUser = "quarnel";
    static constexpr const char* kPassword = "Cellar-door-7";
    static constexpr int kPort = 5432; // on the folder's own socket: no clash with any other server

    ~PgServer() {
        Stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Makes the cluster (password authentication, user kUser) and starts it.
    bool Start(std::string& error) {
        const std::string bin = BinDir();
        if (bin.empty()) {
            error = "no PostgreSQL server programs (initdb) found";
            return false;
        }
        initdb_ = bin + "/initdb";
        postgres_ = bin + "/postgres";
        char templ[] = "/tmp/quarnel-pg-XXXXXX";
        if (!::mkdtemp(templ)) {
            error = "mkdtemp failed";
            return false;
        }
        dir_ = templ;
        if (!Unprivileged(uid_, gid_, error)) return false;
        if (::geteuid() == 0 && ::chown(dir_.c_str(), uid_, gid_) != 0) {
            error = "chown " + dir_ + " failed";
            return false;
        }
        const std::string pwfile = dir_ + "/pw";
        std::ofstream(pwfile) << kPassword << "\n";
        if (::geteuid() == 0 && ::chown(pwfile.c_str(), uid_, gid_) != 0) {
            error = "chown " + pwfile + " failed";
            return false;
        }
        const int rc =
            Run({initdb_, "-D", dir_ + "/data", "-U", kUser, "--pwfile=" + pwfile, "--auth=scram-sha-256",
                 "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                dir_ + "/initdb.log", true);
        if (rc != 0) {
            error = "initdb failed: " + Slurp(dir_ + "/initdb.log");
            return false;
        }
        return Resume(error);
    }

    // Starts the server again on its cluster (after Stop).
    bool Resume(std::string& error) {
        pid_ = Spawn({postgres_, "-D", dir_ + "/data", "-k", dir_, "-p", std::to_string(kPort), "-c",
                      "listen_addresses=", "-c", "max_connections=40", "-c", "shared_buffers=16MB"},
                     dir_ + "/server.log");
        if (pid_ <= 0) {
            error = "the server could not be started";
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            if (PQping(ConnInfo().c_str()) == PQPING_OK) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "the server ended: " + Slurp(dir_ + "/server.log");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error = "the server did not answer within 120 s: " + Slurp(dir_ + "/server.log");
        return false;
    }

    // Ends the server by its pid (a fast shutdown: clients are cut off) and waits.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    bool Running() const { return pid_ > 0; }
    const std::string& Folder() const { return dir_; }
    // key=value connection string, with the password unless asked not to.
    std::string ConnInfo(bool withPassword = true) const {
        return "host=" + dir_ + " port=" + std::to_string(kPort) + " dbname=postgres user=" + kUser +
               (withPassword ? std::string(" password=") + kPassword : std::string());
    }
    // The same as a URL, the password in it.
    std::string Url() const {
        return std::string("postgresql://") + kUser + ":" + kPassword + "@/postgres?host=" + dir_ +
               "&port=" + std::to_string(kPort);
    }

private:
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::string BinDir() {
        if (std::FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
            char line[512] = {};
            const bool got = std::fgets(line, sizeof line, p) != nullptr;
            ::pclose(p);
            std::string dir = got ? line : "";
            while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' '))
                dir.pop_back();
            if (!dir.empty() && ::access((dir + "/initdb").c_str(), X_OK) == 0) return dir;
        }
        std::string best;
        int bestVersion = -1;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string name = e.path().filename().string();
            const int version = std::atoi(name.c_str());
            if (version > bestVersion && ::access((e.path() / "bin/initdb").c_str(), X_OK) == 0) {
                bestVersion = version;
                best = (e.path() / "bin").string();
            }
        }
        return best;
    }

    // Whom the server runs as: ourselves, or "nobody" when we are root.
    static bool Unprivileged(uid_t& uid, gid_t& gid, std::string& error) {
        uid = ::geteuid();
        gid = ::getegid();
        if (uid != 0) return true;
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) {
            error = "running as root and there is no user \"nobody\" to run the server as";
            return false;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        return true;
    }

    pid_t Spawn(const std::vector<std::string>& args, const std::string& log) const {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const bool root = ::geteuid() == 0;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe between fork and exec.
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            ::setpgid(0, 0); // a Ctrl-C in the test's terminal is the test's to handle
            if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
                ::_exit(126);
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
        return pid;
    }

    int Run(const std::vector<std::string>& args, const std::string& log, bool) const {
        const pid_t pid = Spawn(args, log);
        if (pid <= 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_, initdb_, postgres_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t pid_ = -1;
};

} // namespace quarneltest
