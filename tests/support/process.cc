/*
 * Test helpers that launch a program with both output streams captured, wait for a job-control
 * stop through /proc, and handle temporary directories and whole files. run_process forks, sets
 * the child's directory and environment, may put a wrapper command in front, and collects standard
 * output and error through two pipes until both close, then reaps the child.
 */
#include "process.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// QBXMODFLASH_WRAPPER ("valgrind -q ...") runs the program under a checker.
static std::vector<std::string> wrapped(const std::vector<std::string> &argv) {
    // The wrapper is split on whitespace with no quoting, so "valgrind -q" becomes two words
    // placed before argv; other programs, such as bash, run unwrapped.
    const char *wrapper = getenv("QBXMODFLASH_WRAPPER");
    if (wrapper == nullptr || argv.empty() || (argv[0] != QBXMODFLASH_BIN && argv[0] != QBXMOD_BIN))
        return argv;
    std::vector<std::string> command;
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) command.push_back(word);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {-1, "", "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (options.own_process_group) setpgid(0, 0);
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        // Removals come before additions, so a name both unset and given in the environment ends
        // up set.
        for (const std::string &name : options.unset) unsetenv(name.c_str());
        for (const std::string &setting : options.environment) {
            const size_t equals = setting.find('=');
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        std::vector<std::string> command = wrapped(argv);
        std::vector<char *> args;
        for (const std::string &arg : command) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH for a bare name such as "bash"; a failed exec gives status 127, and
        // the failed chdir above gives 126.
        execvp(args[0], args.data());
        _exit(127);
    }
    if (options.started != nullptr) *options.started = pid;
    // The parent drops its write ends so that each pipe reads end-of-file once the child and
    // anything it started have closed theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessResult result{-1, "", ""};
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    int open_streams = 2;
    // Both pipes are drained together, so a child writing much to one stream never blocks on a
    // full pipe while the other is awaited; a read of 0 or an error closes that stream.
    while (open_streams > 0 && poll(streams, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps as the shell does: SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string make_temp_dir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qbxtest-XXXXXX";
    // mkdtemp fills in the six X's inside pattern's own buffer; an empty string means it failed.
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

void remove_tree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), {});
}

bool wait_until_stopped(pid_t pid, int milliseconds) {
    for (int waited = 0; waited < milliseconds; ++waited) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        // The state follows the command's name, which ends at the last ')'.
        const size_t paren = text.rfind(')');
        // In a line such as "42 (a) b) T 1 ..." the last ')' comes just before " T", so the state
        // sits two characters on; a process that is gone reads as empty and is polled until time
        // runs out.
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T')
            return true;
        usleep(1000);
    }
    return false;
}
