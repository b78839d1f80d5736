// qbxd-sim: a simulated crate server for rehearsing and testing qbxmodflash without
// hardware. Serves the crate system of a JSON file on 127.0.0.1, one thread per
// connection, with a bound on connections, an idle timeout and a deadline for each frame,
// so that idle, slow or hostile clients cannot take it over.
// --port 0 picks a free port and prints it as the first line of standard output.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "server/crate_model.h"
#include "server/replay.h"
#include "server/requests.h"
#include "wire/wire.h"

namespace {

// The signal handler's only way to the serving loops: a byte written here wakes every poll
// that watches its read end. Set once as the server starts; a server runs once per process.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const char byte = 0;
    ssize_t ignored = write(stop_pipe[1], &byte, 1);
    (void)ignored;
}

struct Server {
    CrateSystem system;
    int idle_timeout_ms = 60000;  // a connection silent this long is closed
    size_t max_connections = 256;
    FILE *log = nullptr;
    std::mutex log_lock;
    // Open connections, so that a stop can end them, and a count to wait for.
    std::mutex connections_lock;
    std::condition_variable connections_done;
    std::set<int> sockets;
    int next_id = 1;
};

// A crate serial for the log: a byte outside printable ASCII, the space and '%' as %HH, so
// that one request is always one line of fields.
bool log_byte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

std::string log_text(const std::string &serial) {
    return serial.empty() ? "-" : percent_escaped(serial, log_byte);
}

void log_request(Server &server, int id, uint16_t op, const RequestNote &note, int rc) {
    if (server.log == nullptr) return;
    std::lock_guard<std::mutex> guard(server.log_lock);
    fprintf(server.log, "conn=%d op=%s crate=%s slot=%d words=%u addr=%u rc=%d\n", id,
            wire::op_name(op), log_text(note.crate).c_str(), note.slot, note.words, note.start_word,
            rc);
    fflush(server.log);
}

// Serves the frames of one connection until it closes, fails, idles past the timeout or
// takes longer than the timeout over one frame.
void serve_frames(Server &server, int fd, int id, Connection &connection) {
    std::vector<unsigned char> payload(wire::MAX_PAYLOAD);
    std::vector<unsigned char> reply;
    reply.reserve(wire::MAX_PAYLOAD);
    for (;;) {
        // Idle until a frame's first byte; the whole frame then has the timeout from there.
        int64_t deadline = wire::monotonic_ms() + server.idle_timeout_ms;
        unsigned char header_bytes[wire::HEADER_SIZE];
        if (wire::recv_exact(fd, header_bytes, 1, deadline) != wire::E_OK) break;
        deadline = wire::monotonic_ms() + server.idle_timeout_ms;
        if (wire::recv_exact(fd, header_bytes + 1, sizeof header_bytes - 1, deadline) != wire::E_OK)
            break;
        wire::Header request;
        if (wire::decode_header(header_bytes, &request) != wire::E_OK) {
            // An oversized frame cannot be skipped safely: refuse it and hang up.
            unsigned char refusal[wire::HEADER_SIZE];
            wire::encode_header({request.op, wire::E_PROTOCOL, 0}, refusal);
            wire::send_parts(fd, refusal, sizeof refusal, nullptr, 0, nullptr, 0, deadline);
            log_request(server, id, request.op, RequestNote{}, wire::E_PROTOCOL);
            break;
        }
        if (wire::recv_exact(fd, payload.data(), request.length, deadline) != wire::E_OK) break;

        RequestNote note;
        int rc;
        {
            std::lock_guard<std::mutex> guard(server.system.lock);
            rc = serve_request(server.system, connection, request.op, payload.data(),
                               request.length, reply, note);
        }
        log_request(server, id, request.op, note, rc);
        // A slow write waits on the stop pipe, so that a stop never waits the delay out.
        if (note.delay_ms > 0) {
            pollfd stop = {stop_pipe[0], POLLIN, 0};
            const int64_t until = wire::monotonic_ms() + note.delay_ms;
            for (int64_t left = note.delay_ms; left > 0; left = until - wire::monotonic_ms())
                if (poll(&stop, 1, static_cast<int>(left)) != 0 && errno != EINTR) break;
        }
        if (rc != wire::E_OK) reply.clear();
        unsigned char header[wire::HEADER_SIZE];
        wire::encode_header(
            {request.op, static_cast<uint16_t>(rc), static_cast<uint32_t>(reply.size())}, header);
        deadline = wire::monotonic_ms() + server.idle_timeout_ms;
        if (wire::send_parts(fd, header, sizeof header, reply.data(), reply.size(), nullptr, 0,
                             deadline) != wire::E_OK ||
            request.op == wire::OP_CLOSE)
            break;
    }
}

struct ConnectionStart {
    Server *server;
    int fd;
    int id;
};

void serve_connection(Server &server, int fd, int id) {
    Connection connection;
    try {
        serve_frames(server, fd, id, connection);
    } catch (const std::bad_alloc &) {
        // No memory for this connection's buffers or its request: end it, serve the others.
    }
    {
        std::lock_guard<std::mutex> guard(server.system.lock);
        end_connection(server.system, connection);
    }
    std::lock_guard<std::mutex> guard(server.connections_lock);
    close(fd);
    server.sockets.erase(fd);
    // The buffers of a burst of connections go back to the system once they all ended.
    if (server.sockets.empty()) malloc_trim(0);
    server.connections_done.notify_all();
}

// A finished thread's stack stays in the C library's cache of stacks, with every page it
// touched: after a burst of connections that is megabytes. The pages below this frame are
// given back before the thread ends.
void release_unused_stack() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void *low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const char here = 0;
    // Whole pages from the stack's low end up to a margin below this frame (for this frame
    // and the thread's exit).
    const uintptr_t start = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(&here) - 16 * 1024) & ~(page - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start),  // NOLINT(performance-no-int-to-ptr)
                end - start, MADV_DONTNEED);
}

void *connection_thread(void *argument) {
    const ConnectionStart start = *static_cast<ConnectionStart *>(argument);
    delete static_cast<ConnectionStart *>(argument);
    serve_connection(*start.server, start.fd, start.id);
    release_unused_stack();
    return nullptr;
}

// Starts a detached thread with a small stack for the connection. False when there is no
// memory or no thread to be had.
bool start_connection_thread(Server &server, int fd, int id) {
    ConnectionStart *start = new (std::nothrow) ConnectionStart{&server, fd, id};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, connection_thread, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) delete start;
    return started;
}

// Accepts one pending connection and closes it at once: when no descriptor is left, the
// spare one is given up for the moment, so that the pending connection leaves the queue
// instead of waking poll again and again.
void refuse_pending(int listener, int *spare) {
    if (*spare >= 0) close(*spare);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    *spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Without even a spare, wait a little rather than spin.
    if (*spare < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int listen_on(uint16_t port, uint16_t *bound_port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(address.sin_port);
    return fd;
}

const char usage_text[] =
    "usage: qbxd-sim [--port N] [--state DIR] [--reset-state] [--log FILE]\n"
    "                [--max-connections N] [--idle-timeout SECONDS]\n"
    "                (CONFIG.json | --replay RECORDING.jsonl)\n";

const char help_text[] =
    "Serves the crate system of CONFIG.json as a crate server on 127.0.0.1, for qbxmodflash\n"
    "and qbxmod linked with the stand-in crate libraries (see qbxd-sim(1)).\n"
    "\n"
    "  --port N               listen on port N (default 11111); 0 picks a free port and\n"
    "                         prints it alone on the first line\n"
    "  --state DIR            keep every module's flash in DIR, one file per module\n"
    "  --reset-state          replace state files written for another kind or flash size\n"
    "                         (otherwise the server refuses to start)\n"
    "  --log FILE             append one line per request to FILE (a regular file)\n"
    "  --max-connections N    serve at most N connections at once (default 256, 1-4096);\n"
    "                         more are accepted and closed at once\n"
    "  --idle-timeout S       close a connection silent for S seconds (default 60, 1-86400),\n"
    "                         and one whose frame takes longer than that to arrive\n"
    "  --replay RECORDING     serve the crate system that a recording of libqbxrecord.so\n"
    "                         saw, its failures included, instead of CONFIG.json\n"
    "  --version              print the version\n"
    "  -h, --help             print this help\n";

// A whole decimal number from `min` to `max`, all of `text`; false otherwise.
bool option_number(const char *text, long min, long max, long *value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    *value = strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && *value >= min && *value <= max;
}

int usage_error(const std::string &message) {
    fprintf(stderr, "qbxd-sim: %s (see qbxd-sim --help)\n", message.c_str());
    return 2;
}

// Opens the request log for appending: a regular file only, opened without blocking, so
// that a FIFO in its place cannot hang the start.
FILE *open_log(const std::string &path, std::string *error) {
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        *error = path + ": not a regular file";
        return nullptr;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + (fd < 0 ? std::string(": ") + strerror(errno) : ": not a regular file");
        if (fd >= 0) close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    FILE *log = fdopen(fd, "a");
    if (log == nullptr) close(fd);
    return log;
}

}  // namespace

int main(int argc, char **argv) {
    static Server server;
    // A malloc arena per connection thread would reserve 64 MiB of address space each, and
    // malloc_trim gives back the free top of the main arena only: a burst's memory stayed in
    // a second arena. One arena for all threads.
    mallopt(M_ARENA_MAX, 1);
    long port = 11111, max_connections = 256, idle_timeout = 60;
    bool reset_state = false;
    std::string state_dir, log_path, config_path, replay_path;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--version") {
            printf("qbxd-sim %s\n", QBX_VERSION);
            return 0;
        }
        if (option == "-h" || option == "--help") {
            printf("%s\n%s", usage_text, help_text);
            return 0;
        } else if (option == "--reset-state") {
            reset_state = true;
        } else if (option == "--port" || option == "--max-connections" ||
                   option == "--idle-timeout" || option == "--state" || option == "--log" ||
                   option == "--replay") {
            if (!has_value) return usage_error(option + " needs a value");
            const char *value = argv[++i];
            if (option == "--port" && !option_number(value, 0, 65535, &port))
                return usage_error("--port must be a number from 0 to 65535, not '" +
                                   std::string(value) + "'");
            if (option == "--max-connections" && !option_number(value, 1, 4096, &max_connections))
                return usage_error("--max-connections must be a number from 1 to 4096");
            if (option == "--idle-timeout" && !option_number(value, 1, 86400, &idle_timeout))
                return usage_error("--idle-timeout must be a number of seconds from 1 to 86400");
            if ((option == "--state" || option == "--log" || option == "--replay") &&
                value[0] == '\0')
                return usage_error(option + " needs a path, not an empty text");
            if (option == "--state") state_dir = value;
            if (option == "--log") log_path = value;
            if (option == "--replay") replay_path = value;
        } else if (option[0] != '-' && config_path.empty()) {
            config_path = option;
        } else {
            return usage_error(option[0] == '-' ? "unknown option " + option
                                                : "one configuration file only");
        }
    }
    if (config_path.empty() == replay_path.empty())
        return usage_error(config_path.empty() ? "no configuration file named"
                                               : "a configuration file or --replay, not both");
    server.max_connections = static_cast<size_t>(max_connections);
    server.idle_timeout_ms = static_cast<int>(idle_timeout * 1000);

    std::string error;
    const bool loaded = replay_path.empty()
                            ? load_crate_system(config_path, &server.system, &error)
                            : replay_crate_system(replay_path, &server.system, &error);
    if (!loaded ||
        (!state_dir.empty() && !attach_state_dir(state_dir, reset_state, &server.system, &error)) ||
        (!log_path.empty() && (server.log = open_log(log_path, &error)) == nullptr)) {
        fprintf(stderr, "qbxd-sim: %s\n", error.c_str());
        return 1;
    }
    // Ready for a stop before the port line tells anyone that the server is up.
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);

    uint16_t bound_port = 0;
    const int listener = listen_on(static_cast<uint16_t>(port), &bound_port);
    if (listener < 0) {
        fprintf(stderr, "qbxd-sim: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
        return 1;
    }
    if (port == 0)
        printf("%u\n", bound_port);
    else
        printf("qbxd-sim listening on 127.0.0.1:%u\n", bound_port);
    fflush(stdout);

    for (;;) {
        pollfd waiting[2] = {{listener, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waiting[1].revents) break;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                refuse_pending(listener, &spare);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> guard(server.connections_lock);
        if (server.sockets.size() >= server.max_connections) {
            close(fd);  // over the bound: refused at once
            continue;
        }
        // Registered before its thread runs, which removes it when it ends.
        server.sockets.insert(fd);
        if (!start_connection_thread(server, fd, server.next_id++)) {
            server.sockets.erase(fd);
            close(fd);  // no thread or no memory to be had: refuse this connection, keep serving
        }
    }

    // Stop: no new connections; wake every connection thread and wait for it to end.
    close(listener);
    std::unique_lock<std::mutex> guard(server.connections_lock);
    for (int fd : server.sockets) shutdown(fd, SHUT_RDWR);
    server.connections_done.wait(guard, [] { return server.sockets.empty(); });
    if (server.log != nullptr) fclose(server.log);
    return 0;
}
