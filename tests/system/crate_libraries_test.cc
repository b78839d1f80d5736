// The stand-in crate libraries against the simulated crate server over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"
#include "process.h"
#include "raw_client.h"
#include "sim_server.h"
#include "wire/wire.h"

namespace {

// Two crates whose layout the tests depend on: CR-A has identified modules in slots 1 and 5, an
// unidentified module in slot 2 and nothing in slot 3, while CR-B's only module sits in slot 16
// and is given by its module id alone.
const char CONFIG[] = R"({"crates": [
    {"serial": "CR-A", "slots": {"1": {"kind": "QBX71"}, "2": "unidentified", "5": {"kind": "QBX62"}}},
    {"serial": "CR-B", "slots": {"16": {"mid": "0x4848"}}}]})";

class CrateLibraries : public testing::Test {
protected:
    // Each test gets its own simulated server, so flash contents and open modules never carry over
    // between tests.
    void SetUp() override {
        ASSERT_TRUE(start_sim(&server_, CONFIG));
        // The libraries connect to this endpoint, not to the address and port passed to them;
        // CrateListAndModuleIds checks this by comparing the handle's port with the simulator's.
        setenv("QBXD_ENDPOINT", ("127.0.0.1:" + std::to_string(server_.port)).c_str(), 1);
    }
    void TearDown() override {
        // Removed so that nothing later in the process reaches the port of a discarded server.
        unsetenv("QBXD_ENDPOINT");
        discard_sim(&server_);
    }

    // Re-initialises the handle on every call, so the same handle can be reused after a failed or
    // closed open; returns the library's status code unchanged.
    int open_module(AvrHandle *handle, const char *crate, int slot) {
        QBXAVR_Init(handle);
        return QBXAVR_Open(handle, 0x7F000001, 11111, crate, slot);
    }

    SimServer server_;
};

TEST_F(CrateLibraries, CrateListAndModuleIds) {
    CrateHandle service;
    QBX_Init(&service);
    ASSERT_EQ(0, QBX_OpenSvcControl(&service, 0x7F000001, 11111));
    EXPECT_EQ(0x7F000001u, service.server_addr);
    EXPECT_EQ(server_.port, service.server_port);  // the server reached
    char list[16][16];
    // Filling with 'x' means any row the library leaves untouched fails the zero check below,
    // instead of passing on stack contents that happen to be zero.
    memset(list, 'x', sizeof list);
    ASSERT_EQ(0, QBX_GetCrates(&service, list));
    EXPECT_STREQ("CR-A", list[0]);
    EXPECT_STREQ("CR-B", list[1]);
    for (int i = 2; i < 16; ++i) EXPECT_EQ(0, list[i][0]);

    CrateHandle crate;
    QBX_Init(&crate);
    EXPECT_EQ(wire::E_NO_CRATE,
              QBX_OpenCrate(&crate, service.server_addr, service.server_port, 0, "CR-C"));
    // The handle is re-initialised after the failed open before it is used for another open.
    QBX_Init(&crate);
    ASSERT_EQ(0, QBX_OpenCrate(&crate, service.server_addr, service.server_port, 0, "CR-B"));
    EXPECT_STREQ("CR-B", crate.crate_serial);
    uint16_t mids[16];
    ASSERT_EQ(0, QBX_GetCrateModules(&crate, mids));
    // Slots are numbered from 1, so slot 16 of CR-B lands at index 15; the empty slot 1 reads as
    // 0.
    EXPECT_EQ(0x4848, mids[15]);
    EXPECT_EQ(0, mids[0]);
    EXPECT_EQ(0, QBX_Close(&crate));
    EXPECT_EQ(0, QBX_Close(&service));
    // A second close of the same handle reports E_NOT_OPEN rather than succeeding.
    EXPECT_EQ(wire::E_NOT_OPEN, QBX_Close(&service));
}

TEST_F(CrateLibraries, ModuleOpenErrors) {
    AvrHandle first, second;
    struct Case {
        const char *crate;
        int slot;
        int rc;
    } cases[] = {
        {"", 1, wire::E_NO_SERIAL},     {"CR-X", 1, wire::E_NO_CRATE},
        {"CR-A", 3, wire::E_NO_MODULE}, {"CR-A", 2, wire::E_NO_MODULE},
        {"CR-A", 0, wire::E_NO_MODULE}, {"CR-A", 17, wire::E_NO_MODULE},
    };
    // The cases cover an empty serial, an unknown crate, an empty slot, an unidentified module and
    // the slot numbers 0 and 17 on either side of the range 1 to 16. After each case the handle
    // must be left closed.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.crate) + "/" + std::to_string(c.slot));
        EXPECT_EQ(c.rc, open_module(&first, c.crate, c.slot));
        EXPECT_EQ(wire::E_NOT_OPEN, QBXAVR_Close(&first));
    }
    ASSERT_EQ(0, open_module(&first, "CR-A", 1));
    EXPECT_STREQ("CR-A", first.crate.crate_serial);
    EXPECT_EQ(1, first.crate.channel);
    // While the first handle holds CR-A slot 1, a second open of that module is refused.
    EXPECT_EQ(wire::E_BUSY, open_module(&second, "CR-A", 1));
    EXPECT_EQ(0, QBXAVR_Close(&first));
    EXPECT_EQ(0, open_module(&second, "CR-A", 1));  // free again once closed
    EXPECT_EQ(0, QBXAVR_Close(&second));
    EXPECT_STREQ("Unknown error", QBXAVR_GetErrorString(4711));
    EXPECT_STREQ("Module is busy", QBX_GetErrorString(wire::E_BUSY));
}

// Holds the arguments of the latest callback together with the number of calls so far.
struct Progress {
    int calls = 0;
    intptr_t done = 0, total = 0, argument = 0;
};
Progress progress;
int record_progress(intptr_t done, intptr_t total, intptr_t argument, intptr_t) {
    ++progress.calls;
    // The whole struct is reassigned, so the incremented count is passed back in. After a full run
    // it holds the last call's done and total values.
    progress = {progress.calls, done, total, argument};
    return 0;
}

// Sizes and addresses count 16-bit words: 65536 words are 131072 bytes. The 64 callbacks mean
// blocks of 1024 words.
TEST_F(CrateLibraries, FlashBehavesLikeNorFlash) {
    AvrHandle module;
    ASSERT_EQ(0, open_module(&module, "CR-A", 1));
    std::vector<unsigned char> image(131072);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13 + 1);
    // The erase comes first because a write only clears bits; without it the read-back would not
    // equal the image.
    ASSERT_EQ(0, QBXAVR_ChipErase(&module));
    progress = {};
    ASSERT_EQ(0, QBXAVR_WriteProgrammMemoryCb(&module, image.data(), 65536, 0, record_progress,
                                              &progress));
    EXPECT_EQ(64, progress.calls);
    EXPECT_EQ(65536, progress.done);
    EXPECT_EQ(65536, progress.total);
    EXPECT_EQ(reinterpret_cast<intptr_t>(&progress), progress.argument);
    std::vector<unsigned char> back(image.size());
    ASSERT_EQ(0, QBXAVR_ReadProgrammMemory(&module, back.data(), 65536, 0));
    EXPECT_EQ(image, back);

    // A shorter last block gets its own callback; a write only clears bits.
    progress = {};
    // 1500 words written at word 100 split into 1024 + 476, hence two callbacks. ANDing with 0xF0
    // over the earlier data leaves byte 200 (word 100) as image[200] & 0xF0.
    const std::vector<unsigned char> ones(2 * 1500, 0xF0);
    ASSERT_EQ(
        0, QBXAVR_WriteProgrammMemoryCb(&module, ones.data(), 1500, 100, record_progress, nullptr));
    EXPECT_EQ(2, progress.calls);
    unsigned char word[2];
    ASSERT_EQ(0, QBXAVR_ReadProgrammMemory(&module, word, 1, 100));
    EXPECT_EQ(image[200] & 0xF0, word[0]);

    // Two words from 65535 run past the last word, 65535, and a write starting at 65536 is already
    // outside memory.
    EXPECT_EQ(wire::E_RANGE, QBXAVR_ReadProgrammMemory(&module, back.data(), 2, 65535));
    EXPECT_EQ(wire::E_RANGE,
              QBXAVR_WriteProgrammMemoryCb(&module, image.data(), 1, 65536, nullptr, nullptr));
    EXPECT_EQ(0, QBXAVR_Close(&module));
}

TEST_F(CrateLibraries, FlashPersistsAcrossARestart) {
    AvrHandle module;
    ASSERT_EQ(0, open_module(&module, "CR-A", 5));
    const std::vector<unsigned char> data(4096, 0x3C);
    ASSERT_EQ(0, QBXAVR_ChipErase(&module));
    ASSERT_EQ(0, QBXAVR_WriteProgrammMemoryCb(&module, data.data(), 2048, 0, nullptr, nullptr));
    ASSERT_EQ(0, QBXAVR_Close(&module));

    // After the restart the server listens on a new port, so the endpoint has to be exported
    // again.
    EXPECT_EQ(0, stop_sim(&server_));  // a clean stop on SIGTERM
    ASSERT_TRUE(start_sim(&server_, CONFIG));
    setenv("QBXD_ENDPOINT", ("127.0.0.1:" + std::to_string(server_.port)).c_str(), 1);
    ASSERT_EQ(0, open_module(&module, "CR-A", 5));
    std::vector<unsigned char> back(8192);
    ASSERT_EQ(0, QBXAVR_ReadProgrammMemory(&module, back.data(), 4096, 0));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // 2048 words fill bytes 0 to 4095. Byte 4096 still reads as erased flash, 0xFF, after the
    // restart.
    EXPECT_EQ(0xFF, back[4096]);
    EXPECT_EQ(0, QBXAVR_Close(&module));
}

TEST_F(CrateLibraries, NoServerIsCannotConnect) {
    // With the server stopped, both the service open and the module open must fail with E_CONNECT.
    stop_sim(&server_);
    CrateHandle service;
    QBX_Init(&service);
    EXPECT_EQ(wire::E_CONNECT, QBX_OpenSvcControl(&service, 0x7F000001, 11111));
    AvrHandle module;
    EXPECT_EQ(wire::E_CONNECT, open_module(&module, "CR-A", 1));
}

TEST_F(CrateLibraries, ServerSurvivesBadFrames) {
    const int fd = raw_connect(server_.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wire::E_PROTOCOL, raw_status(fd, 77, 0));  // unknown operation
    EXPECT_EQ(wire::E_PROTOCOL,
              raw_status(fd, wire::OP_CRATE_OPEN, 3, {'C', 'R', '-'}));            // short field
    EXPECT_EQ(wire::E_WRONG_STATE, raw_status(fd, wire::OP_AVR_ERASE, 0));         // nothing open
    EXPECT_EQ(wire::E_PROTOCOL, raw_status(fd, wire::OP_AVR_WRITE, 0xFFFFFFF0u));  // oversized
    char byte;
    // After the oversized frame the server closes the connection, so recv sees end of stream and
    // returns 0.
    EXPECT_EQ(0, recv(fd, &byte, 1, 0));  // and the connection is closed
    close(fd);

    // A module connection with a half-sent frame does not block the others, and its end
    // frees the module.
    const int half = raw_connect(server_.port);
    // The request carries the serial in its first 16 bytes and the slot number in byte 16.
    std::vector<unsigned char> open_request(18, 0);
    memcpy(open_request.data(), "CR-A", 4);
    open_request[16] = 1;
    EXPECT_EQ(0, raw_status(half, wire::OP_AVR_OPEN, 18, open_request));
    // A 4-byte header with no rest; the server must keep serving the other connections while it
    // waits.
    unsigned char partial[4] = {wire::OP_AVR_READ, 0, 0, 0};
    send(half, partial, sizeof partial, MSG_NOSIGNAL);

    CrateHandle service;
    QBX_Init(&service);
    EXPECT_EQ(0, QBX_OpenSvcControl(&service, 0x7F000001, 11111));
    QBX_Close(&service);
    AvrHandle module;
    EXPECT_EQ(wire::E_BUSY, open_module(&module, "CR-A", 1));
    close(half);
    // Polls for up to 100 × 10 ms for the server to see the close and free the module. The open
    // that succeeds leaves the module open for the close that follows.
    for (int attempt = 0; attempt < 100 && open_module(&module, "CR-A", 1) == wire::E_BUSY;
         ++attempt)
        usleep(10000);
    EXPECT_EQ(0, QBXAVR_Close(&module));
}

}  // namespace
