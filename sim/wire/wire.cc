/*
 * Implements the wire format and socket transfers: texts for codes and operations, little-endian
 * integer coding, and header coding with a length check. It also provides blocking send and
 * receive loops bounded by an optional monotonic deadline. send_parts and recv_exact both call
 * wait_ready before every system call, restart on EINTR, and map other errno values through
 * io_error, so a socket timeout surfaces as E_TIMEOUT.
 */
#include "wire/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

namespace wire {

const char *error_text(int code) {
    switch (code) {
    case E_OK:
        return "Success";
    case E_CONNECT:
        return "Cannot connect to the crate server";
    case E_CONNECTION_LOST:
        return "Connection to the crate server lost";
    case E_TIMEOUT:
        return "Crate server timed out";
    case E_PROTOCOL:
        return "Protocol error";
    case E_NO_CRATE:
        return "No such crate";
    case E_NO_MODULE:
        return "Slot is empty or holds no such module";
    case E_BUSY:
        return "Module is busy";
    case E_RANGE:
        return "Address out of range";
    case E_NO_SERIAL:
        return "Crate serial is empty";
    case E_NOT_OPEN:
        return "Handle is not open";
    case E_BAD_ARGUMENT:
        return "Invalid argument";
    case E_DEVICE:
        return "Module device fault";
    case E_BAD_ENDPOINT:
        return "QBXD_ENDPOINT is not HOST:PORT (an IPv4 address or localhost, a port from 1 to "
               "65535)";
    case E_WRONG_STATE:
        return "Request not valid on this connection";
    default:
        return "Unknown error";
    }
}

const char *op_name(uint16_t op) {
    switch (op) {
    case OP_SVC_OPEN:
        return "svc_open";
    case OP_GET_CRATES:
        return "get_crates";
    case OP_CRATE_OPEN:
        return "crate_open";
    case OP_CRATE_MODULES:
        return "crate_modules";
    case OP_AVR_OPEN:
        return "avr_open";
    case OP_AVR_READ:
        return "avr_read";
    case OP_AVR_ERASE:
        return "avr_erase";
    case OP_AVR_WRITE:
        return "avr_write";
    case OP_CLOSE:
        return "close";
    default:
        return "unknown";
    }
}

void put_u16(unsigned char *at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void put_u32(unsigned char *at, uint32_t value) {
    put_u16(at, static_cast<uint16_t>(value));
    put_u16(at + 2, static_cast<uint16_t>(value >> 16));
}

// Byte 0 is the low byte, so bytes 0x34 0x12 read as 0x1234.
uint16_t get_u16(const unsigned char *at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t get_u32(const unsigned char *at) {
    // The high half comes from bytes 2 and 3 and is widened before the shift.
    return get_u16(at) | static_cast<uint32_t>(get_u16(at + 2)) << 16;
}

// The layout is op at bytes 0-1, status at 2-3 and payload length at 4-7.
void encode_header(const Header &header, unsigned char out[HEADER_SIZE]) {
    put_u16(out, header.op);
    put_u16(out + 2, header.status);
    put_u32(out + 4, header.length);
}

int decode_header(const unsigned char in[HEADER_SIZE], Header *header) {
    header->op = get_u16(in);
    header->status = get_u16(in + 2);
    header->length = get_u32(in + 4);
    // The header is filled even when its length is rejected, so the caller can still report the
    // op.
    return header->length > MAX_PAYLOAD ? E_PROTOCOL : E_OK;
}

int64_t monotonic_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds become milliseconds, plus the whole milliseconds of the nanosecond part.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the socket is ready for `events` or the deadline passes. E_OK or E_TIMEOUT.
static int wait_ready(int fd, short events, int64_t deadline_ms) {
    // Without a deadline no poll is made, and the blocking call waits, bounded only by the
    // socket's own timeout.
    if (deadline_ms == 0) return E_OK;
    for (;;) {
        // This is recomputed on each pass, so an EINTR retry shortens the wait rather than
        // restarting it.
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return E_TIMEOUT;
        pollfd waiting = {fd, events, 0};
        const int rc = poll(&waiting, 1, static_cast<int>(left));
        // Any returned event counts as ready, including an error or a hangup, and the following
        // send or recv reports it.
        if (rc > 0) return E_OK;
        if (rc == 0) return E_TIMEOUT;
        if (errno != EINTR) return E_CONNECTION_LOST;
    }
}

static int io_error() {
    // A blocking socket with a send or receive timeout fails with EAGAIN or EWOULDBLOCK when that
    // timeout runs out.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? E_TIMEOUT : E_CONNECTION_LOST;
}

int send_parts(int fd, const void *part1, size_t length1, const void *part2, size_t length2,
               const void *part3, size_t length3, int64_t deadline_ms) {
    iovec parts[3] = {{const_cast<void *>(part1), length1},
                      {const_cast<void *>(part2), length2},
                      {const_cast<void *>(part3), length3}};
    iovec *next = parts;
    int count = 3;
    while (count > 0) {
        // Empty parts are skipped, so an all-empty call returns at once and sendmsg never starts
        // at a zero-length entry.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        const int ready = wait_ready(fd, POLLOUT, deadline_ms);
        if (ready != E_OK) return ready;
        msghdr message = {};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(count);
        // With MSG_NOSIGNAL, a closed peer gives EPIPE, which becomes E_CONNECTION_LOST, instead
        // of a signal.
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return io_error();
        }
        size_t left = static_cast<size_t>(sent);
        // A partial send drops the parts fully sent and trims the next: with parts of 8, 100 and 0
        // bytes and 50 sent, the first goes and the second starts 42 bytes in with 58 left.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return E_OK;
}

int recv_exact(int fd, void *buffer, size_t length, int64_t deadline_ms) {
    char *at = static_cast<char *>(buffer);
    while (length > 0) {
        const int ready = wait_ready(fd, POLLIN, deadline_ms);
        if (ready != E_OK) return ready;
        const ssize_t got = recv(fd, at, length, 0);
        // A zero-byte recv means the peer closed before all the bytes arrived.
        if (got == 0) return E_CONNECTION_LOST;
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error();
        }
        at += got;
        length -= static_cast<size_t>(got);
    }
    return E_OK;
}

}  // namespace wire
