// A raw client of the simulated crate server, for frames the stand-in libraries never send.
#pragma once

#include <stdint.h>

#include <vector>

// Connects to 127.0.0.1:port with a 5 s receive timeout; the socket, or -1.
int raw_connect(int port);

// Sends one frame (op, payload length `length`, then `payload`) and returns the reply's
// status, or -1 when no reply came.
int raw_status(int fd, uint16_t op, uint32_t length,
               const std::vector<unsigned char> &payload = {});
