/*
 * Runs the server binary in a temporary directory tree with an environment put together for it.
 * The constructor prepares files, port, database name and variables, then spawn forks and
 * wait_ready polls the port. env_ is kept so that run_binary can start the same binary with the
 * same settings. running and stop both collect the child's exit and record it in exit_status_,
 * which wait_exit hands out.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An accepted connection is enough; it is closed at once without sending a request.
bool port_open(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Starts the server binary with `args` in `cwd`, output to the two files.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& cwd, const std::string& out, const std::string& err,
            std::optional<unsigned long> max_descriptors = std::nullopt) {
    std::vector<std::string> argv_s{TAVRIN_SERVER_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // argv and envp point into argv_s and env_copy, so both vectors must be complete first. Doing
    // this before fork also spares the child these allocations, which could deadlock if another
    // thread held the heap lock.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A failed step ends the child with _exit, so it cannot return into the test code as a
        // second copy of the test.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (max_descriptors) {
            // Set in the child, so the test process keeps its own limit.
            rlimit lim{*max_descriptors, *max_descriptors};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
        }
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        dup2(open("/dev/null", O_RDONLY), 0);
        execve(TAVRIN_SERVER_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

ServerProcess::ServerProcess(ServerOptions opts) {
    root_ = make_temp_dir("tavrin_srv");
    work_dir_ = root_ + "/work";
    fs::create_directories(work_dir_);
    fs::create_directories(root_ + "/landing_page/docs");
    std::ofstream(root_ + "/landing_page/index.html")
        << "<!doctype html><title>Tavrin</title>landing";
    std::ofstream(root_ + "/landing_page/docs/index.html") << "docs index";
    std::ofstream(root_ + "/secret.txt") << "outside the landing page";
    if (opts.dotenv) std::ofstream(work_dir_ + "/.env") << *opts.dotenv;

    port_ = free_port();
    db_name_ = opts.db_name.empty() ? unique_db_name() : opts.db_name;

    // Filled in rising priority: inherited variables, then the defaults for tests, then opts.env.
    // A later assignment to the same key replaces the earlier one.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Splits at the first '=', so "A=b=c" gives key A and value "b=c".
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        auto key = kv.substr(0, eq);
        // The child sees only what the test sets, not the runner's settings.
        if (key.rfind("DB_", 0) == 0 || key.rfind("MAIL_", 0) == 0 || key == "PORT" ||
            key == "JWT_SECRET" || key == "SUPER_ADMIN_EMAIL" || key.rfind("QLDT_", 0) == 0 ||
            key.rfind("GITHUB_", 0) == 0 || key == "UPLOAD_DIR" || key == "REDIS_URL")
            continue;
        env[key] = kv.substr(eq + 1);
    }
    if (const TestDb* db = test_db()) {
        env["DB_HOST"] = db->host;
        env["DB_PORT"] = db->port;
        env["DB_USER"] = db->user;
        env["DB_PASSWORD"] = db->password;
    }
    env["DB_NAME"] = db_name_;
    env["PORT"] = std::to_string(port_);
    env["JWT_SECRET"] = "integration-test-secret";
    env["QLDT_TOKEN"] = "test-portal-token";
    // ASan's leak check at exit is noise for a server that is killed.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (auto& [k, v] : opts.env) {
        // This marker value removes a variable, for instance the default JWT_SECRET; an empty
        // value would leave it set but empty.
        if (v == "\x01unset") {
            env.erase(k);
        } else {
            env[k] = v;
        }
    }

    for (auto& [k, v] : env) env_.push_back(k + "=" + v);
    pid_ = spawn({}, env_, work_dir_, root_ + "/stdout.log", root_ + "/stderr.log",
                 opts.max_descriptors);
    if (opts.wait_ready && !wait_ready(std::chrono::seconds(60))) {
        // The log is read and the child stopped before the throw, because the destructor does not
        // run for a constructor that fails.
        std::string log = stderr_text();
        stop();
        throw std::runtime_error("server did not start:\n" + log);
    }
}

ServerProcess::~ServerProcess() {
    stop();
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string ServerProcess::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool ServerProcess::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on each round, so a server that exits early ends the wait at once instead of
        // using up the whole time-out.
        if (!running()) return false;
        if (port_open(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ServerProcess::running() {
    // Once the child has been reaped its pid may be given to another process, so a recorded exit
    // status stops further waits and signals on it.
    if (pid_ <= 0 || exit_status_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // An exit code of 3 stays 3, while death by SIGKILL (9) becomes 137, the way shells report
        // it.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // A time-out returns no value and leaves the server running.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_status_;
}

void ServerProcess::stop() {
    // running() reaps a child that has already ended, so the signal goes just to one not yet
    // collected. This also makes repeated calls harmless.
    if (running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        exit_status_ = 128 + SIGKILL;
    }
}

// Blocks without a time limit until the command ends. The two output files are truncated on each
// run and shared between calls on this object, so calls must not overlap. The server's descriptor
// limit is not applied here.
CommandResult ServerProcess::run_binary(const std::vector<std::string>& args) const {
    std::string out = root_ + "/cli.out", err = root_ + "/cli.err";
    pid_t pid = spawn(args, env_, work_dir_, out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    CommandResult r;
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after waitpid, when the command has finished writing.
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Can be called while the server runs, and then returns what has been written so far.
std::string ServerProcess::stderr_text() const {
    return read_file(root_ + "/stderr.log");
}
std::string ServerProcess::stdout_text() const {
    return read_file(root_ + "/stdout.log");
}

}  // namespace tavrin::test
