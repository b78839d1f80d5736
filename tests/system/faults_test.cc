// Faults the tool must survive: a crate server killed in the middle of a write, a full
// crate system flashed three times in a row against one server, and a flash beside
// hundreds of idle, slow and garbage-sending connections.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "raw_client.h"
#include "rescue_line.h"
#include "sim_server.h"
#include "wire/wire.h"

namespace {

const char LOST[] = "Error 2: Connection to the crate server lost!\n";

TEST(Faults, ServerKilledDuringAWrite) {
    const std::string config = R"({"crates": [{"serial": "K", "slots": {
        "1": {"kind": "QBX71", "image": {"serial": "SN-K"}, "faults": {"write_delay_ms": 20}}}}]})";
    SimServer server;
    ASSERT_TRUE(start_sim(&server, config));
    ImageSpec image_spec;
    image_spec.kind = find_module_kind("QBX71");
    image_spec.version = {2, 0};
    const std::string firmware = server.dir + "/fw.bin";
    write_file(firmware, build_firmware_image(image_spec));

    ProcessResult result{};
    std::chrono::steady_clock::time_point ended;
    std::thread run([&] {
        result = run_process({QBXMODFLASH_BIN, firmware}, {"", client_environment(server), {}});
        ended = std::chrono::steady_clock::now();
    });
    for (int wait = 0; wait < 500 && count_requests(server, "avr_write") < 5; ++wait) usleep(10000);
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
    const auto killed = std::chrono::steady_clock::now();
    run.join();

    EXPECT_LT(ended - killed, std::chrono::seconds(5));
    EXPECT_EQ(249, result.status);  // ERR_INCOMPLETE: the module was counted with error
    // The write, then the close, then where the module's data waits.
    EXPECT_EQ(std::string(LOST) + LOST + expected_rescue_line(rescue_folder(server), "K", 1),
              result.err);
    // The dots of the blocks written before the server went, then the summary.
    EXPECT_EQ(0u, result.out.find("...."));
    EXPECT_NE(std::string::npos,
              result.out.find(".\nWork done!\n"
                              "   Total crates  processed: 1, successful: 1, with error: 0\n"
                              "   Total modules processed: 1, successful: 0, with error: 1\n"));

    // The restarted server serves a whole flash: erased, then some whole written blocks.
    ASSERT_TRUE(start_sim(&server, config));
    const std::vector<unsigned char> flash = state_flash(server, "K", 1);
    image_spec.serial = "SN-K";
    const std::vector<uint8_t> image = build_firmware_image(image_spec);
    ASSERT_EQ(image.size(), flash.size());
    size_t written = 0;
    while (written < flash.size() && std::equal(flash.begin() + static_cast<long>(written),
                                                flash.begin() + static_cast<long>(written) + 2048,
                                                image.begin() + static_cast<long>(written)))
        written += 2048;
    EXPECT_GE(written, 4u * 2048);
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(written), flash.end(),
                            [](unsigned char byte) { return byte == 0xFF; }));
    discard_sim(&server);
}

int open_descriptors(pid_t pid) {
    int count = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

int thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
    return -1;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

// AddressSanitizer holds freed memory back on purpose: there the sizes are not compared.
#ifdef __SANITIZE_ADDRESS__
constexpr bool MEMORY_COMPARED = false;
#else
constexpr bool MEMORY_COMPARED = true;
#endif

// The server's resident size once it is back to `threads` threads and has given back what it
// is going to: polled until it is at most `ceiling_kib` or has not changed for 5 s, for at
// most 20 s (on a busy machine the ending threads run late, and their memory goes after them).
long settled_resident_kib(pid_t pid, int threads, long ceiling_kib) {
    for (int wait = 0; wait < 1000 && thread_count(pid) != threads; ++wait) usleep(10000);
    long resident = resident_kib(pid);
    for (int wait = 0, unchanged = 0; wait < 200 && resident > ceiling_kib && unchanged < 50;
         ++wait) {
        usleep(100000);
        const long now = resident_kib(pid);
        unchanged = now == resident ? unchanged + 1 : 0;
        resident = now;
    }
    return resident;
}

// Bursts of connections used to leave hundreds of MB of freed heap in the server (272 ->
// 452 -> 546 MB after three rounds of 4096); their memory now goes back once they ended.
TEST(Faults, MemoryComesBackAfterBurstsOfConnections) {
    SimServer server;
    server.keep_state = false;
    server.options = {"--max-connections", "1024"};
    ASSERT_TRUE(start_sim(&server, uniform_crates_json("M-", "QBX71", 1, 1)));
    const int idle_threads = thread_count(server.pid);
    const long margin = 16384;
    std::vector<long> resident = {resident_kib(server.pid)};
    for (int round = 0; round < 3; ++round) {
        std::vector<int> burst;
        for (int i = 0; i < 600; ++i) {
            const int fd = raw_connect(server.port);
            if (fd < 0) break;
            raw_status(fd, wire::OP_SVC_OPEN, 0);  // the connection's buffers are in use
            burst.push_back(fd);
        }
        EXPECT_EQ(600u, burst.size());
        for (int fd : burst) close(fd);
        resident.push_back(settled_resident_kib(server.pid, idle_threads,
                                                MEMORY_COMPARED ? resident[0] + margin : LONG_MAX));
    }
    printf("server RSS before and after three bursts of 600 connections: %ld, %ld, %ld, %ld KiB\n",
           resident[0], resident[1], resident[2], resident[3]);
#ifndef __SANITIZE_ADDRESS__
    for (size_t i = 1; i < resident.size(); ++i) EXPECT_LE(resident[i], resident[0] + margin) << i;
#endif
    EXPECT_EQ(0, stop_sim(&server));
    discard_sim(&server);
}

TEST(Faults, SixteenFullCratesThreeTimesInARow) {
    SimServer server;
    server.keep_state = false;
    ASSERT_TRUE(start_sim(&server, uniform_crates_json("L-", "QBX153", 16, 16)));
    ImageSpec image_spec;
    image_spec.kind = find_module_kind("QBX153");
    const std::string firmware = server.dir + "/fw.bin";
    write_file(firmware, build_firmware_image(image_spec));

    const int idle_descriptors = open_descriptors(server.pid);
    std::vector<long> resident;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const ProcessResult result =
            run_process({QBXMODFLASH_BIN, "--all", firmware}, {"", client_environment(server), {}});
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(std::string(256 * 64, '.') +
                      "\nWork done!\n"
                      "   Total crates  processed: 16, successful: 16, with error: 0\n"
                      "   Total modules processed: 256, successful: 256, with error: 0\n",
                  result.out);
        EXPECT_EQ("", result.err);
        // Connections end on the server's side just after the client has gone.
        for (int wait = 0; wait < 200 && open_descriptors(server.pid) != idle_descriptors; ++wait)
            usleep(10000);
        EXPECT_EQ(idle_descriptors, open_descriptors(server.pid));
        resident.push_back(settled_resident_kib(
            server.pid, 1, run == 0 || !MEMORY_COMPARED ? LONG_MAX : resident[run - 1] + 1024));
    }
#ifndef __SANITIZE_ADDRESS__
    // The server holds 256 flashes of 128 KiB; a run adds nothing that stays. (AddressSanitizer
    // holds freed memory back on purpose; there its leak check at the server's exit stands in.)
    EXPECT_LE(resident[2], resident[1] + 1024);
    EXPECT_LE(resident[1], resident[0] + 1024);
#endif
    EXPECT_EQ(0, stop_sim(&server));  // a clean stop, with no leak reported
    discard_sim(&server);
}

// A real --all over 4 crates of 4 modules beside 200 idle connections, 50 that trickle a
// frame a byte at a time and 20 that send garbage: it finishes verified within its normal
// time and the idle timeout, and the server ends with the threads and descriptors it began
// with.
TEST(Faults, SoakOfIdleSlowAndGarbageConnectionsBesideAFlash) {
    SimServer server;
    server.keep_state = false;
    server.options = {"--idle-timeout", "2", "--max-connections", "512"};
    ASSERT_TRUE(start_sim(&server, uniform_crates_json("S-", "QBX71", 4, 4)));
    const std::string firmware = server.dir + "/fw.bin";
    write_file(firmware, build_firmware_image(image_of_kind("QBX71")));
    auto flash = [&] {
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result =
            run_process({QBXMODFLASH_BIN, "--all", firmware}, {"", client_environment(server), {}});
        EXPECT_EQ(0, result.status) << result.err;
        return std::chrono::steady_clock::now() - start;
    };
    const auto normal = flash();
    // The baseline once the flash's connection threads have ended (a thread outlives its
    // socket by a moment): the main thread alone.
    for (int wait = 0; wait < 300 && thread_count(server.pid) != 1; ++wait) usleep(10000);
    const int threads = thread_count(server.pid), descriptors = open_descriptors(server.pid);

    std::vector<int> idle, slow, garbage;
    for (int i = 0; i < 200; ++i) idle.push_back(raw_connect(server.port));
    for (int i = 0; i < 50; ++i) slow.push_back(raw_connect(server.port));
    for (int i = 0; i < 20; ++i) garbage.push_back(raw_connect(server.port));
    std::atomic<bool> stop{false};
    std::thread hostile([&] {
        std::mt19937 random(11);
        unsigned char frame[16];
        wire::encode_header({wire::OP_AVR_READ, 0, 8}, frame);
        // Bounded in time and count: at most 20 rounds of 300 ms.
        for (int round = 0; round < 20 && !stop; ++round) {
            for (int fd : slow) send(fd, &frame[round % 16], 1, MSG_NOSIGNAL);
            for (int fd : garbage) {
                unsigned char junk[64];
                for (unsigned char &byte : junk) byte = static_cast<unsigned char>(random());
                send(fd, junk, sizeof junk, MSG_NOSIGNAL);
            }
            usleep(300000);
        }
    });
    const auto beside = flash();
    stop = true;
    hostile.join();
    EXPECT_LT(beside, normal + std::chrono::seconds(2) + std::chrono::seconds(1));

    for (const std::vector<int> *group : {&idle, &slow, &garbage})
        for (int fd : *group)
            if (fd >= 0) close(fd);
    for (int wait = 0; wait < 300 && (thread_count(server.pid) != threads ||
                                      open_descriptors(server.pid) != descriptors);
         ++wait)
        usleep(10000);
    EXPECT_EQ(threads, thread_count(server.pid));
    EXPECT_EQ(descriptors, open_descriptors(server.pid));
    EXPECT_EQ(0, stop_sim(&server));
    discard_sim(&server);
}

}  // namespace
