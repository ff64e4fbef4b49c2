// Running our programs from tests: orvex-server on loopback addresses at a free port, and
// orvex-cli runs with a bounded wait. Children start in their own session (no controlling
// terminal, so no password prompt can block) with stdout and stderr in files of a private
// temporary directory. Every process started here is stopped here.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net.h"

extern char** environ;

namespace orvex_test {

inline std::string bin_path(const char* name) {
    const char* dir = getenv("ORVEX_BIN_DIR");
    return std::string(dir ? dir : "peers") + "/" + name;
}

// The path of a system program, or "" when it is not installed.
inline std::string find_tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private directory under /tmp, removed with its files.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/orvex-test-XXXXXX";
        if (mkdtemp(name)) path_ = name;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The environment of a child: ours without the Orvex settings, plus extra "NAME=value" texts.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "ORVEX_SERVER=", 13) == 0 || strncmp(*e, "ORVEX_ADMIN_PASSWORD=", 21) == 0 ||
            strncmp(*e, "ORVEX_DEVICE_PASSWORD=", 22) == 0)
            continue;
        env.push_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
                   const std::string& out_path, const std::string& err_path) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> env = child_environment(env_extra);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Waits up to timeout_ms for pid; returns its exit code, 128 + signal, or -1 if it still runs.
inline int wait_exit(pid_t pid, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

// Stops pid: SIGTERM, then SIGKILL after timeout_ms. Returns the exit code as wait_exit
// (137 when it had to be killed).
inline int stop_process(pid_t pid, int timeout_ms = 5000, int sig = SIGTERM) {
    kill(pid, sig);
    int code = wait_exit(pid, timeout_ms);
    if (code == -1) {
        kill(pid, SIGKILL);
        code = wait_exit(pid, timeout_ms);
    }
    return code;
}

struct RunResult {
    int exit_code = -1;  // -1: timed out (and killed)
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs a program to its end, at most timeout_ms.
inline RunResult run_program(const std::vector<std::string>& args,
                             const std::vector<std::string>& env_extra, int timeout_ms) {
    TempDir dir;
    RunResult result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(args, env_extra, dir.file("out"), dir.file("err"));
    if (pid <= 0) return result;
    result.exit_code = wait_exit(pid, timeout_ms);
    if (result.exit_code == -1) {
        kill(pid, SIGKILL);
        wait_exit(pid, 5000);
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.out = read_file(dir.file("out"));
    result.err = read_file(dir.file("err"));
    return result;
}

// orvex-server on loopback addresses at a free port (and the port after it).
class ServerProcess {
  public:
    ServerProcess() = default;
    // A server still running at the end of a test must stop cleanly: a sanitizer finding or a
    // crash in it shows up as another exit code.
    ~ServerProcess() {
        int code = stop();
        if (code != 0 && code != -3)
            ADD_FAILURE() << "orvex-server exited with " << code << "\n" << log();
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server; extra are options after --address/--port. Retries with another port
    // when a port is taken. Returns false when it did not come up.
    bool start(const std::vector<std::string>& addresses,
               const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 20; attempt++) {
            port_ = free_port_pair();
            if (port_ == 0) continue;
            std::vector<std::string> args{bin_path("orvex-server")};
            for (const std::string& a : addresses) {
                args.push_back("--address");
                args.push_back(a);
            }
            args.push_back("--port");
            args.push_back(std::to_string(port_));
            args.insert(args.end(), extra.begin(), extra.end());
            pid_ = spawn(args, {}, dir_.file("server.out"), dir_.file("server.log"));
            if (pid_ <= 0) return false;
            for (int i = 0; i < 500; i++) {  // up to 10 s (sanitizer builds start slowly)
                if (log().find("listening on") != std::string::npos) return true;
                int code = wait_exit(pid_, 0);
                if (code != -1) {
                    pid_ = 0;
                    if (log().find("cannot bind") == std::string::npos) return false;
                    break;  // port taken meanwhile: try another
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                stop();
                return false;
            }
        }
        return false;
    }

    // Stops the server with sig; returns its exit code (0 for a clean stop), or -3 when none
    // ran.
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -3;
        int code = stop_process(pid_, 5000, sig);
        pid_ = 0;
        return code;
    }

    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
    uint16_t port() const { return port_; }
    std::string server_option(const char* address = "127.0.0.1") const {
        return std::string(address) + ":" + std::to_string(port_);
    }
    std::string log() const { return read_file(dir_.file("server.log")); }
    const TempDir& dir() const { return dir_; }

    // Waits up to timeout_ms until the log holds text.
    bool wait_for_log(const std::string& text, int timeout_ms) const {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

  private:
    static uint16_t free_port_pair() {
        Socket s = udp_open(0, "127.0.0.1");
        uint16_t port = socket_local_port(s);
        socket_close(&s);
        return port > 0 && port < 65000 ? port : 0;
    }

    TempDir dir_;
    pid_t pid_ = 0;
    uint16_t port_ = 0;
};

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace orvex_test
