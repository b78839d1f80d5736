/*
 * Speaks the wire protocol directly over loopback TCP. The header's length is given apart from the
 * payload, so a frame may claim more or fewer bytes than it carries.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/wire.h"

int raw_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    const timeval timeout = {5, 0};
    // With this timeout, a server that never answers makes recv_exact fail after 5 s instead of
    // hanging the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0) return fd;
    close(fd);
    return -1;
}

int raw_status(int fd, uint16_t op, uint32_t length, const std::vector<unsigned char> &payload) {
    unsigned char header[wire::HEADER_SIZE];
    wire::encode_header({op, 0, length}, header);
    if (wire::send_parts(fd, header, sizeof header, payload.data(), payload.size(), nullptr, 0) !=
        0)
        return -1;
    wire::Header reply;
    if (wire::recv_exact(fd, header, sizeof header) != 0 ||
        wire::decode_header(header, &reply) != 0)
        return -1;
    // The reply's payload is read and dropped, so that the next raw_status on this socket starts
    // at a header.
    std::vector<unsigned char> ignored(reply.length);
    wire::recv_exact(fd, ignored.data(), ignored.size());
    return reply.status;
}
