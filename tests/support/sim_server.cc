/*
 * Runs the simulated crate server as a child process for tests and reads back what it left.
 * start_sim writes the configuration into the server's directory, builds the command line, forks
 * and execs, then learns the port from the first output line or by polling a fixed port. stop_sim
 * and discard_sim end it. The other helpers build configurations, client environments and paths
 * into that same directory.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "process.h"

// A server started on a port of its own choosing says nothing: it is up once the port takes
// a connection. Waits at most 20 s, and not past the server's end.
static bool wait_for_port(SimServer *server) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server->port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (up) return true;
        // WNOHANG reaps a server that has already exited without waiting on one that is still
        // starting.
        if (waitpid(server->pid, nullptr, WNOHANG) == server->pid) {
            server->pid = -1;  // ended: nothing left to stop
            return false;
        }
        usleep(10000);
    }
    return false;
}

bool start_sim(SimServer *server, const std::string &config_json) {
    // A kept directory is reused on restart, so state/ and requests.log carry over; crates.json is
    // rewritten each time.
    if (server->dir.empty()) server->dir = make_temp_dir();
    const std::string config = server->dir + "/crates.json";
    write_file(config, std::vector<unsigned char>(config_json.begin(), config_json.end()));
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return false;
    // Port 0 lets the server pick a free port and print it; a fixed port is used only when
    // same_port is set.
    const int wanted_port = server->same_port ? server->port : 0;
    std::vector<std::string> args = {QBXD_SIM_BIN, "--port", std::to_string(wanted_port)};
    // Values starting with '/' are file names placed under dir, so "/state" becomes DIR/state.
    if (server->keep_state)
        for (const char *option : {"--state", "/state", "--log", "/requests.log"})
            args.push_back(option[0] == '/' ? server->dir + option : option);
    args.insert(args.end(), server->options.begin(), server->options.end());
    if (server->replay.empty()) {
        args.push_back(config);
    } else {
        args.push_back("--replay");
        args.push_back(server->replay);
    }
    // With limits set, bash applies ulimit and then execs the server in its own place, with "sh"
    // filling $0 so that the original arguments become "$@". The pid is then the server's own, and
    // SIGTERM reaches it.
    if (!server->limits.empty())
        args.insert(args.begin(),
                    {"/bin/bash", "-c", "ulimit " + server->limits + " && exec \"$@\"", "sh"});
    server->pid = fork();
    if (server->pid == 0) {
        // A test that stops at a failed check never reaches discard_sim: the server ends
        // with the test's process, rather than keep its output open and ctest waiting.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    if (wanted_port != 0) {
        // When the port is fixed nothing reads the output, so the read end is closed here.
        close(out_pipe[0]);
        server->port = wanted_port;
        if (wait_for_port(server)) return true;
        stop_sim(server);
        return false;
    }
    // The first line is the port the server listens on.
    FILE *out = fdopen(out_pipe[0], "r");
    char line[32] = {};
    const bool started = fgets(line, sizeof line, out) != nullptr;
    fclose(out);
    // atoi gives 0 for a line that is no number, and 0 counts as failure, which stops the child.
    server->port = started ? atoi(line) : 0;
    if (server->port == 0) stop_sim(server);
    return server->port != 0;
}

int stop_sim(SimServer *server) {
    if (server->pid <= 0) return -1;
    // A server that dies of an unhandled SIGTERM returns 143 (128 + 15); -1 means none was
    // running.
    kill(server->pid, SIGTERM);
    int status = 0;
    waitpid(server->pid, &status, 0);
    server->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void discard_sim(SimServer *server) {
    stop_sim(server);
    if (!server->dir.empty()) remove_tree(server->dir);
    server->dir.clear();
}

// For prefix "C", 2 crates and 1 module this gives {"crates": [{"serial": "C0", "slots": {"1":
// {...}}},{"serial": "C1", ...}]}, with commas only between entries.
std::string uniform_crates_json(const std::string &prefix, const char *kind, int crates,
                                int modules, const std::string &faults) {
    std::string config = R"({"crates": [)";
    for (int crate = 0; crate < crates; ++crate) {
        config += std::string(crate ? "," : "") + R"({"serial": ")" + prefix +
                  std::to_string(crate) + R"(", "slots": {)";
        for (int slot = 1; slot <= modules; ++slot)
            config += std::string(slot > 1 ? "," : "") + "\"" + std::to_string(slot) +
                      R"(": {"kind": ")" + kind + R"(", "image": {"serial": "SN"}, "faults": {)" +
                      faults + "}}";
        config += "}}";
    }
    return config + "]}";
}

std::string endpoint_setting(const SimServer &server) {
    return "QBXD_ENDPOINT=127.0.0.1:" + std::to_string(server.port);
}

std::vector<std::string> client_environment(const SimServer &server) {
    // QBXMODFLASH_LOCK_DIR also points into the server's directory, so each test's clients use
    // their own.
    return {endpoint_setting(server), "XDG_STATE_HOME=" + server.dir + "/xdg-state",
            "QBXMODFLASH_LOCK_DIR=" + server.dir + "/locks"};
}

ProcessOptions job_control_options(const SimServer &server, std::atomic<pid_t> *started) {
    ProcessOptions options{"", client_environment(server), {}};
    options.started = started;
    options.own_process_group = true;
    return options;
}

std::string rescue_folder(const SimServer &server) { return server.dir + "/xdg-state/qbxmodflash"; }

std::vector<std::string> request_log(const SimServer &server) {
    std::ifstream in(server.dir + "/requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int count_requests(const SimServer &server, const std::string &op) {
    int count = 0;
    for (const std::string &line : request_log(server))
        count += line.find(" op=" + op + " ") != std::string::npos;
    return count;
}

std::vector<unsigned char> state_flash(const SimServer &server, const std::string &crate,
                                       int slot) {
    // The file is named CRATE-SLOT.flash, such as TC-1.flash; a missing file gives no bytes.
    return read_file(server.dir + "/state/" + crate + "-" + std::to_string(slot) + ".flash");
}
