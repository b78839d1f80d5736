// libqbxrecord.so: loaded with LD_PRELOAD in front of the crate libraries (the crate
// system's own or the stand-ins), it defines their fourteen functions, forwards each call
// to the next definition and, when QBX_RECORD names a file, appends one JSON line per call:
// time, process, function, the arguments that matter, the result (and its text when not 0)
// and the data (crate list, module IDs, the bytes each read returned in base64, the SHA-256
// of each write's data and the progress callbacks it made). It knows nothing of the crate
// server's protocol. Recording never changes a call's result or the program's output: a
// recording that cannot be written is reported once on standard error.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"

namespace {

using json = nlohmann::ordered_json;

int recording_fd = -2;  // -2: not opened yet; -1: no recording
bool failure_reported = false;

void report_failure(const char *path, const char *reason) {
    if (failure_reported) return;
    failure_reported = true;
    fprintf(stderr, "qbxrecord: cannot record to %s: %s; the program goes on unrecorded\n", path,
            reason);
}

int recording() {
    if (recording_fd != -2) return recording_fd;
    const char *path = getenv("QBX_RECORD");
    recording_fd = -1;
    if (path == nullptr || path[0] == '\0') return -1;
    // A regular file only, opened without waiting: a FIFO without a reader would hang the
    // program, a device would swallow the recording.
    const int fd =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    const char *problem = nullptr;
    if (fd < 0)  // ENXIO: a FIFO without a reader
        problem = errno == ENXIO ? "not a regular file" : strerror(errno);
    else if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0)
        problem = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    if (problem == nullptr) {
        recording_fd = fd;
        return fd;
    }
    report_failure(path, problem);
    if (fd >= 0) close(fd);
    return -1;
}

// The next definition of a crate library function (the library behind this one).
template <class F>
F next(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        fprintf(stderr, "qbxrecord: no %s behind the recorder: %s\n", name, dlerror());
        abort();  // there is no result to give the program
    }
    return reinterpret_cast<F>(found);
}

#define NEXT(function) static const auto real = next<decltype(&(function))>(#function)

// A text of at most `size` bytes, as the crate libraries' fields hold it; bytes outside
// printable ASCII, the backslash and '%' escaped as %HH.
std::string text(const char *field, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && field != nullptr && field[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F && c != '%' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string handle_id(const void *handle) {
    char id[32];
    snprintf(id, sizeof id, "%p", handle);
    return id;
}

std::string base64(const void *data, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                        static_cast<const unsigned char *>(data), static_cast<int>(length));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string sha256(const void *data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) != 1) return "";
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Starts a line: time, process, function, handle.
json line_of(const char *function, const void *handle) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    json line = {{"time", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9},
                 {"pid", static_cast<long>(getpid())},
                 {"fn", function}};
    if (handle != nullptr) line["handle"] = handle_id(handle);
    return line;
}

// Ends a line with the result (and its text) and appends it in one write.
void finish(json &line, int rc, const char *(*error_text)(int)) {
    const int fd = recording();
    if (fd < 0) return;
    line["rc"] = rc;
    if (rc != 0 && error_text != nullptr) {
        const char *message = error_text(rc);
        line["error"] = message != nullptr ? message : "";
    }
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        report_failure(getenv("QBX_RECORD"), "short write");
}

const char *qbx_error_text(int code);
const char *avr_error_text(int code);

// The progress callbacks of the write in hand, counted on its way to the program's.
thread_local QBXAVR_ProgressCallback program_callback = nullptr;
thread_local int progress_calls = 0;

int counting_callback(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
    ++progress_calls;
    return program_callback != nullptr ? program_callback(a, b, c, d) : 0;
}

}  // namespace

extern "C" {

int QBX_Init(CrateHandle *handle) {
    NEXT(QBX_Init);
    const int rc = real(handle);
    json line = line_of("QBX_Init", handle);
    finish(line, rc, qbx_error_text);
    return rc;
}

int QBX_OpenSvcControl(CrateHandle *handle, uint32_t server_addr, uint16_t server_port) {
    NEXT(QBX_OpenSvcControl);
    const int rc = real(handle, server_addr, server_port);
    json line = line_of("QBX_OpenSvcControl", handle);
    line["addr"] = server_addr;
    line["port"] = server_port;
    if (rc == 0) line["reached"] = {handle->server_addr, handle->server_port};
    finish(line, rc, qbx_error_text);
    return rc;
}

int QBX_GetCrates(CrateHandle *handle, char crate_list[16][16]) {
    NEXT(QBX_GetCrates);
    const int rc = real(handle, crate_list);
    json line = line_of("QBX_GetCrates", handle);
    if (rc == 0) {
        line["crates"] = json::array();
        for (int i = 0; i < 16; ++i) line["crates"].push_back(text(crate_list[i], 16));
    }
    finish(line, rc, qbx_error_text);
    return rc;
}

int QBX_OpenCrate(CrateHandle *handle, uint32_t server_addr, uint16_t server_port, int flags,
                  const char *crate_serial) {
    NEXT(QBX_OpenCrate);
    const int rc = real(handle, server_addr, server_port, flags, crate_serial);
    json line = line_of("QBX_OpenCrate", handle);
    line["addr"] = server_addr;
    line["port"] = server_port;
    line["flags"] = flags;
    line["crate"] = text(crate_serial, 16);
    if (rc == 0) line["reached"] = text(handle->crate_serial, 16);
    finish(line, rc, qbx_error_text);
    return rc;
}

int QBX_GetCrateModules(CrateHandle *handle, uint16_t slot_mids[16]) {
    NEXT(QBX_GetCrateModules);
    const int rc = real(handle, slot_mids);
    json line = line_of("QBX_GetCrateModules", handle);
    if (rc == 0) line["mids"] = std::vector<uint16_t>(slot_mids, slot_mids + 16);
    finish(line, rc, qbx_error_text);
    return rc;
}

int QBX_Close(CrateHandle *handle) {
    NEXT(QBX_Close);
    const int rc = real(handle);
    json line = line_of("QBX_Close", handle);
    finish(line, rc, qbx_error_text);
    return rc;
}

const char *QBX_GetErrorString(int code) {
    NEXT(QBX_GetErrorString);
    const char *message = real(code);
    json line = line_of("QBX_GetErrorString", nullptr);
    line["code"] = code;
    line["text"] = message != nullptr ? message : "";
    finish(line, 0, nullptr);
    return message;
}

int QBXAVR_Init(AvrHandle *handle) {
    NEXT(QBXAVR_Init);
    const int rc = real(handle);
    json line = line_of("QBXAVR_Init", handle);
    finish(line, rc, avr_error_text);
    return rc;
}

int QBXAVR_Open(AvrHandle *handle, uint32_t server_addr, uint16_t server_port,
                const char *crate_serial, int slot) {
    NEXT(QBXAVR_Open);
    const int rc = real(handle, server_addr, server_port, crate_serial, slot);
    json line = line_of("QBXAVR_Open", handle);
    line["addr"] = server_addr;
    line["port"] = server_port;
    line["crate"] = text(crate_serial, 16);
    line["slot"] = slot;
    if (rc == 0) {
        line["reached"] = text(handle->crate.crate_serial, 16);
        line["channel"] = handle->crate.channel;
    }
    finish(line, rc, avr_error_text);
    return rc;
}

int QBXAVR_ReadProgrammMemory(AvrHandle *handle, void *buffer, uint32_t word_count,
                              uint32_t start_word) {
    NEXT(QBXAVR_ReadProgrammMemory);
    const int rc = real(handle, buffer, word_count, start_word);
    json line = line_of("QBXAVR_ReadProgrammMemory", handle);
    line["start_word"] = start_word;
    line["words"] = word_count;
    if (rc == 0) line["data"] = base64(buffer, 2 * static_cast<size_t>(word_count));
    finish(line, rc, avr_error_text);
    return rc;
}

int QBXAVR_ChipErase(AvrHandle *handle) {
    NEXT(QBXAVR_ChipErase);
    const int rc = real(handle);
    json line = line_of("QBXAVR_ChipErase", handle);
    finish(line, rc, avr_error_text);
    return rc;
}

int QBXAVR_WriteProgrammMemoryCb(AvrHandle *handle, const void *buffer, uint32_t word_count,
                                 uint32_t start_word, QBXAVR_ProgressCallback callback,
                                 void *callback_arg) {
    NEXT(QBXAVR_WriteProgrammMemoryCb);
    program_callback = callback;
    progress_calls = 0;
    const int rc = real(handle, buffer, word_count, start_word,
                        callback != nullptr ? counting_callback : nullptr, callback_arg);
    json line = line_of("QBXAVR_WriteProgrammMemoryCb", handle);
    line["start_word"] = start_word;
    line["words"] = word_count;
    if (recording() >= 0) line["sha256"] = sha256(buffer, 2 * static_cast<size_t>(word_count));
    line["progress"] = progress_calls;
    finish(line, rc, avr_error_text);
    return rc;
}

int QBXAVR_Close(AvrHandle *handle) {
    NEXT(QBXAVR_Close);
    const int rc = real(handle);
    json line = line_of("QBXAVR_Close", handle);
    finish(line, rc, avr_error_text);
    return rc;
}

const char *QBXAVR_GetErrorString(int code) {
    NEXT(QBXAVR_GetErrorString);
    const char *message = real(code);
    json line = line_of("QBXAVR_GetErrorString", nullptr);
    line["code"] = code;
    line["text"] = message != nullptr ? message : "";
    finish(line, 0, nullptr);
    return message;
}

}  // extern "C"

namespace {

// The texts of failed calls, taken from the libraries behind the recorder without a line of
// their own.
const char *qbx_error_text(int code) {
    static const auto real = next<const char *(*)(int)>("QBX_GetErrorString");
    return real(code);
}

const char *avr_error_text(int code) {
    static const auto real = next<const char *(*)(int)>("QBXAVR_GetErrorString");
    return real(code);
}

}  // namespace
