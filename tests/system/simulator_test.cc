// The simulated crate server and the stand-in libraries as a server must hold up: flash
// changes kept whole, bounded and timed-out connections, no spinning, strict configuration
// and command line, regular files only, state of another kind refused, and a client whose
// every reply has one deadline.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fwimage/firmware_image.h"
#include "platform/qbxapi.h"
#include "platform/qbxavrapi.h"
#include "process.h"
#include "raw_client.h"
#include "sim_server.h"
#include "wire/wire.h"

namespace {

// The names in a folder but "." and "..", sorted.
std::vector<std::string> folder_entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr) return names;
    for (const dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

const char ONE_MODULE[] = R"({"crates": [{"serial": "F", "slots": {
    "1": {"kind": "QBX71", "image": {"serial": "SN-F"}}}}]})";

void use_server(const SimServer &server) {
    setenv("QBXD_ENDPOINT", ("127.0.0.1:" + std::to_string(server.port)).c_str(), 1);
}

int open_module(AvrHandle *handle, const char *crate, int slot) {
    QBXAVR_Init(handle);
    return QBXAVR_Open(handle, 0x7F000001, 11111, crate, slot);
}

// Seconds of CPU the process has used (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 1; i <= 13 && in >> field; ++i) {
    }
    long user = 0, system = 0;
    in >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Simulator : public testing::Test {
protected:
    void TearDown() override {
        unsetenv("QBXD_ENDPOINT");
        discard_sim(&server_);
    }
    SimServer server_;
};

// An erase or a write whose state file cannot be replaced was carried out in memory all the
// same and reported as failed: the caller believed the module untouched while it was erased.
TEST_F(Simulator, FlashChangeThatCannotBeKeptIsNotMade) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    use_server(server_);
    const std::vector<unsigned char> before = state_flash(server_, "F", 1);
    // A file where the state folder was: the state file cannot be replaced.
    const std::string state = server_.dir + "/state";
    ASSERT_EQ(0, rename(state.c_str(), (state + ".away").c_str()));
    write_file(state, {});
    AvrHandle module;
    ASSERT_EQ(0, open_module(&module, "F", 1));
    EXPECT_EQ(wire::E_DEVICE, QBXAVR_ChipErase(&module));
    const std::vector<unsigned char> zeros(2048, 0);
    EXPECT_EQ(wire::E_DEVICE,
              QBXAVR_WriteProgrammMemoryCb(&module, zeros.data(), 1024, 0, nullptr, nullptr));
    std::vector<unsigned char> flash(before.size());
    ASSERT_EQ(0, QBXAVR_ReadProgrammMemory(&module, flash.data(), 65536, 0));
    EXPECT_TRUE(flash == before);
    EXPECT_TRUE(read_file(state + ".away/F-1.flash") == before);
    EXPECT_EQ(0, QBXAVR_Close(&module));
    ASSERT_EQ(0, unlink(state.c_str()));
    ASSERT_EQ(0, rename((state + ".away").c_str(), state.c_str()));
    // The request log tells the same story as the flash.
    int failed_changes = 0;
    for (const std::string &line : request_log(server_))
        failed_changes += (line.find(" op=avr_erase ") != std::string::npos ||
                           line.find(" op=avr_write ") != std::string::npos) &&
                          line.find(" rc=12") != std::string::npos;
    EXPECT_EQ(2, failed_changes);
}

// Frames whose payload has the wrong size for their operation are refused.
TEST_F(Simulator, PayloadOfTheWrongSizeIsAProtocolError) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    const int service = raw_connect(server_.port);
    EXPECT_EQ(0, raw_status(service, wire::OP_SVC_OPEN, 0));
    EXPECT_EQ(wire::E_PROTOCOL, raw_status(service, wire::OP_GET_CRATES, 2, {1, 2}));
    EXPECT_EQ(0, raw_status(service, wire::OP_GET_CRATES, 0));
    close(service);
    const int crate = raw_connect(server_.port);
    std::vector<unsigned char> serial(16, 0);
    serial[0] = 'F';
    EXPECT_EQ(0, raw_status(crate, wire::OP_CRATE_OPEN, 16, serial));
    EXPECT_EQ(wire::E_PROTOCOL, raw_status(crate, wire::OP_CRATE_MODULES, 1, {0}));
    EXPECT_EQ(wire::E_PROTOCOL, raw_status(crate, wire::OP_CLOSE, 1, {0}));
    close(crate);
}

// A bound on connections, and an idle timeout that frees the module of a silent client.
TEST_F(Simulator, ConnectionsAreBoundedAndIdleOnesClosed) {
    server_.options = {"--max-connections", "3", "--idle-timeout", "1"};
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    use_server(server_);
    AvrHandle silent;
    ASSERT_EQ(0, open_module(&silent, "F", 1));  // then says nothing more
    std::vector<int> idle = {raw_connect(server_.port), raw_connect(server_.port)};
    usleep(100000);
    const int over = raw_connect(server_.port);
    char byte = 0;
    EXPECT_EQ(0, recv(over, &byte, 1, 0));  // closed at once: over the bound
    close(over);

    AvrHandle waiting;
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    while ((rc = open_module(&waiting, "F", 1)) != 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(4))
        usleep(100000);
    EXPECT_EQ(0, rc);  // the silent client's module was released
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(0, QBXAVR_Close(&waiting));
    EXPECT_EQ(wire::E_CONNECTION_LOST, QBXAVR_Close(&silent));
    for (int fd : idle) close(fd);
}

// Out of descriptors the server used to spin at full CPU on the pending connection; and it
// aborted when a connection's buffers could not be allocated. Under tight limits it stays
// up, idles and serves again.
TEST_F(Simulator, TightLimitsNeitherSpinNorEndTheServer) {
    server_.limits = "-n 40";
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer reserves more address space than any limit
    server_.limits += " -v 400000";
#endif
    server_.options = {"--idle-timeout", "2"};
    server_.keep_state = false;
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    std::vector<int> clients;
    for (int i = 0; i < 80; ++i) clients.push_back(raw_connect(server_.port));
    usleep(300000);
    const double before = cpu_seconds(server_.pid);
    usleep(1000000);
    EXPECT_LT(cpu_seconds(server_.pid) - before, 0.2);  // no spinning
    for (int fd : clients)
        if (fd >= 0) close(fd);
    EXPECT_EQ(0, kill(server_.pid, 0));  // still up

    write_file(server_.dir + "/fw.bin", build_firmware_image(image_of_kind("QBX71")));
    ProcessResult result;
    for (int attempt = 0; attempt < 30; ++attempt) {
        result = run_process({QBXMODFLASH_BIN, server_.dir + "/fw.bin"},
                             {"", client_environment(server_), {}});
        if (result.status == 0) break;
        usleep(200000);
    }
    EXPECT_EQ(0, result.status) << result.err;
}

// One deadline for a whole reply: a server that trickles a byte now and then used to hold
// the client for the whole reply, 5 s per byte at most.
TEST_F(Simulator, TricklingServerCannotHoldTheClientPastItsDeadline) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 1));
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    std::thread trickler([listener] {
        const int fd = accept(listener, nullptr, nullptr);
        unsigned char request[wire::HEADER_SIZE];
        recv(fd, request, sizeof request, MSG_WAITALL);
        unsigned char reply[wire::HEADER_SIZE];
        wire::encode_header({wire::OP_SVC_OPEN, 0, 0}, reply);
        for (unsigned char byte : reply) {  // 8 bytes over 6.3 s, each well within 5 s
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
            usleep(900000);
        }
        close(fd);
    });
    setenv("QBXD_ENDPOINT", ("127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);
    CrateHandle service;
    QBX_Init(&service);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wire::E_TIMEOUT, QBX_OpenSvcControl(&service, 0x7F000001, 11111));
    const auto took = std::chrono::steady_clock::now() - start;
    // Its deadline, 5 s, and well before the last byte (6.3 s), with room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(6100));
    trickler.join();
    close(listener);
}

TEST_F(Simulator, EndpointMustBeHostAndPort) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    const std::string port = std::to_string(server_.port);
    struct Case {
        std::string endpoint;
        int rc;
    } cases[] = {
        {"localhost:" + port, 0},
        {"127.0.0.1:" + port, 0},
        {port, wire::E_BAD_ENDPOINT},
        {"127.0.0.1:99999", wire::E_BAD_ENDPOINT},
        {"127.0.0.1:", wire::E_BAD_ENDPOINT},
        {"lab-pc:" + port, wire::E_BAD_ENDPOINT},
        {"127.0.0.1:+80", wire::E_BAD_ENDPOINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint);
        setenv("QBXD_ENDPOINT", c.endpoint.c_str(), 1);
        CrateHandle service;
        QBX_Init(&service);
        const int rc = QBX_OpenSvcControl(&service, 0x7F000001, 11111);
        EXPECT_EQ(c.rc, rc);
        if (rc == 0) QBX_Close(&service);
    }
    EXPECT_NE(nullptr, strstr(QBX_GetErrorString(wire::E_BAD_ENDPOINT), "QBXD_ENDPOINT"));
}

// Every mistake in a configuration or on the command line stops the start with one line
// that names where it is and why, instead of starting without what the user asked for.
TEST_F(Simulator, ConfigurationMistakesAreRefused) {
    server_.dir = make_temp_dir();
    const std::string dir = server_.dir;
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
    write_file(dir + "/large.bin", std::vector<unsigned char>(8193, 0));
    const std::string crate = R"({"crates": [{"serial": "F", "slots": {)";
    struct Case {
        std::string config;
        std::vector<std::string> options;
        std::string error;  // what standard error holds
    } cases[] = {
        {crate + R"("3": {"kind": "QBX71", "faults": {"wirte": 12}}}}]})",
         {},
         R"(crates[0].slots."3".faults.wirte: unknown key (known: open, read_info)"},
        {R"({"crates": [{"serial": "F", "slot": {}}]})", {}, "crates[0].slot: unknown key"},
        {crate + R"("1": {"kind": "QBX71", "image": {"serail": "X"}}}}]})",
         {},
         R"(crates[0].slots."1".image.serail: unknown key)"},
        {crate + R"("01": "unidentified"}}]})", {}, R"(crates[0].slots."01": a slot key is)"},
        {crate + R"(" 2": "unidentified"}}]})", {}, R"(crates[0].slots." 2": a slot key is)"},
        {crate + R"("1abc": "unidentified"}}]})", {}, R"(crates[0].slots."1abc": a slot key)"},
        {crate + R"("17": "unidentified"}}]})", {}, R"(crates[0].slots."17": a slot key)"},
        {crate + R"("1": {"mid": "0x13D3D"}}}]})",
         {},
         R"(crates[0].slots."1".mid: must be a whole number from 1 to 65534)"},
        {crate + R"("1": {"kind": "QBX71", "faults": {"open": 1e30}}}}]})",
         {},
         R"(crates[0].slots."1".faults.open: must be a whole number from 0 to 65535)"},
        {crate + R"("1": {"kind": "QBX71", "faults": {"close": -1}}}}]})",
         {},
         "faults.close: must be a whole number"},
        {crate + R"("1": {"kind": "QBX71", "image": {"seed": 1.5}}}}]})",
         {},
         "image.seed: must be a whole number from 0 to 255"},
        {crate + R"("1": {"kind": "QBX71", "image": {"version": [300, 1]}}}}]})",
         {},
         "image.version[0]: must be a whole number from 0 to 255"},
        {crate + R"("1": {"kind": "QBX71", "image": {"version": [1, 2, 3]}}}}]})",
         {},
         "image: version: QBX71 has 2 version numbers"},
        {crate + R"("1": {"kind": "QBX71", "image": {"serial": "0123456789ABCDEFG"}}}}]})",
         {},
         "image: serial: at most 16 characters"},
        {crate + R"("1": {"kind": "QBX99"}}}]})", {}, "unknown kind QBX99 (kinds: QBX61,"},
        {crate + R"("1": {"kind": "QBX61", "firmware": "fifo"}}}]})",
         {},
         "fifo is not a regular file"},
        {crate + R"("1": {"kind": "QBX61", "firmware": "/dev/zero"}}}]})",
         {},
         "/dev/zero is not a regular file"},
        {crate + R"("1": {"kind": "QBX61", "firmware": "large.bin"}}}]})",
         {},
         "large.bin is larger than the flash (8192 bytes)"},
        {R"({"crates": [{"serial": "F", "slots": {"1": {"kind": "QBX71", "image": {"keep": )" +
             std::string(200000, '[') + std::string(200000, ']') + "}}}}]}",
         {},
         "crates.json is refused: arrays and objects nested deeper than 256 levels"},
        {R"({"crates": []})", {"--log", dir + "/fifo"}, "fifo: not a regular file"},
        {R"({"crates": []})",
         {"--port", "abc"},
         "--port must be a number from 0 to 65535, not 'abc'"},
        {R"({"crates": []})", {"--idle-timeout", "0"}, "--idle-timeout must be a number"},
        {R"({"crates": []})", {"--bogus"}, "unknown option --bogus (see qbxd-sim --help)"},
        // Empty paths used to start a server without persistence or log.
        {R"({"crates": []})", {"--state", ""}, "--state needs a path, not an empty text"},
        {R"({"crates": []})", {"--log", ""}, "--log needs a path, not an empty text"},
        // Duplicate keys used to be accepted, the last one winning.
        {R"({"crates": [], "crates": []})", {}, "crates: duplicate key"},
        {crate + R"("1": "unidentified", "1": {"kind": "QBX71"}}}]})",
         {},
         R"(crates[0].slots.1: duplicate key)"},
        {crate + R"("2": {"kind": "QBX71", "faults": {"open": 1, "open": 2}}}}]})",
         {},
         R"(crates[0].slots.2.faults.open: duplicate key)"},
        {crate + R"("1": {"kind": "QBX71", "faults": {"write_delay_ms": 4001}}}}]})",
         {},
         "write_delay_ms: must be a whole number from 0 to 4000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        write_file(dir + "/crates.json",
                   std::vector<unsigned char>(c.config.begin(), c.config.end()));
        std::vector<std::string> args = {"timeout", "10", QBXD_SIM_BIN, "--port", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir + "/crates.json");
        const ProcessResult result = run_process(args);
        const bool usage = !c.options.empty() && (c.options[0] != "--log" || c.options[1].empty());
        EXPECT_EQ(usage ? 2 : 1, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        EXPECT_EQ("", result.out);
    }
}

// A state directory kept for another kind in a slot is refused unless --reset-state.
TEST_F(Simulator, StateOfAnotherKindIsRefusedUnlessReset) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    stop_sim(&server_);
    const std::string qbx61 = R"({"crates": [{"serial": "F", "slots": {"1": {"kind": "QBX61"}}}]})";
    EXPECT_FALSE(start_sim(&server_, qbx61));
    const std::vector<unsigned char> kept = state_flash(server_, "F", 1);
    EXPECT_EQ(131072u, kept.size());
    const std::string qbx72 = R"({"crates": [{"serial": "F", "slots": {"1": {"kind": "QBX72"}}}]})";
    EXPECT_FALSE(start_sim(&server_, qbx72));  // the same size, another kind
    server_.options = {"--reset-state"};
    ASSERT_TRUE(start_sim(&server_, qbx61));
    EXPECT_EQ(8192u, state_flash(server_, "F", 1).size());
}

// Every change used to be built in a fixed "F-1.flash.tmp", opened with O_TRUNC and
// following links: a link of that name made it overwrite a file outside the state folder.
TEST_F(Simulator, PlantedLinkInTheStateFolderIsNotFollowed) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    use_server(server_);
    const std::string outside = server_.dir + "/outside.txt";
    write_file(outside, {'k', 'e', 'p', 't'});
    for (const char *name : {"/state/F-1.flash.tmp", "/state/.F-1.flash.tmp"})
        ASSERT_EQ(0, symlink(outside.c_str(), (server_.dir + name).c_str()));
    AvrHandle module;
    ASSERT_EQ(0, open_module(&module, "F", 1));
    EXPECT_EQ(0, QBXAVR_ChipErase(&module));
    EXPECT_EQ(0, QBXAVR_Close(&module));
    EXPECT_EQ(std::vector<unsigned char>({'k', 'e', 'p', 't'}), read_file(outside));
    EXPECT_EQ(std::vector<unsigned char>(131072, 0xFF), state_flash(server_, "F", 1));
    // Nothing but the state files, the lock and the planted links: no temporary file left.
    EXPECT_EQ(std::vector<std::string>({".F-1.flash.tmp", "F-1.flash", "F-1.flash.kind",
                                        "F-1.flash.tmp", "qbxd-sim.lock"}),
              folder_entries(server_.dir + "/state"));
}

// Two servers on one state folder each served their own flash, and the first one's changes
// were lost on a restart: the second is refused, naming the first one's PID.
TEST_F(Simulator, SecondServerOnOneStateFolderIsRefused) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    const ProcessResult second =
        run_process({"timeout", "20", QBXD_SIM_BIN, "--port", "0", "--state",
                     server_.dir + "/state", server_.dir + "/crates.json"});
    EXPECT_EQ(1, second.status);
    EXPECT_EQ("qbxd-sim: the state directory " + server_.dir + "/state is in use by another " +
                  "qbxd-sim (PID " + std::to_string(server_.pid) +
                  "): stop that server, or give this one a state directory of its own\n",
              second.err);
    EXPECT_EQ("", second.out);
    // Once the first has stopped, the folder is free again.
    stop_sim(&server_);
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
}

// Start-up used to grow with the square of the scripted failures (10^6: not started after
// two minutes). The CPU limit only bounds a regression; linear, it starts in seconds.
TEST_F(Simulator, MillionScriptedFailuresStartInSeconds) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "half a gigabyte of configuration, twice over under the sanitizer";
#endif
    std::string config = R"({"crates": [{"serial": "M", "faults": {"script": [)";
    for (int request = 1; request <= 1000000; ++request)
        config +=
            (request > 1 ? ",{\"op\":\"open\",\"request\":" : "{\"op\":\"open\",\"request\":") +
            std::to_string(request) + ",\"code\":5}";
    config += "]}}]}";
    server_.keep_state = false;
    server_.limits = "-t 60";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_sim(&server_, config));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Every crate open is a scripted failure, found without a scan of the million.
    std::vector<unsigned char> serial(16, 0);
    serial[0] = 'M';
    for (int open = 0; open < 3; ++open) {
        const int crate = raw_connect(server_.port);
        EXPECT_EQ(5, raw_status(crate, wire::OP_CRATE_OPEN, 16, serial));
        close(crate);
    }
}

// The most memory the server has held (its peak resident set), in KiB; 0 when unknown.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 7, "VmHWM:\t") == 0) return std::stol(line.substr(7));
    return 0;
}

// Each change of a crate's modules used to hold a whole flash from the start (132 KiB a
// change: 5,000 changes took 716 MiB, a long replay gigabytes); a change costs what it gives
// until it is made, and a module taken out is not kept.
TEST_F(Simulator, ThousandsOfModuleChangesStartSmall) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow and quarantine are no measure of the server's needs";
#endif
    std::string config = R"({"crates": [{"serial": "C", "changes": [)";
    for (int change = 0; change < 5000; ++change)
        config += std::string(change > 0 ? "," : "") + R"({"from_request": )" +
                  std::to_string(change + 2) + R"(, "slots": {"1": {"kind": "QBX71", "image": )" +
                  R"({"serial": "S)" + std::to_string(change) + R"("}}}})";
    config += "]}]}";
    server_.keep_state = false;
    ASSERT_TRUE(start_sim(&server_, config));
    std::vector<unsigned char> serial(16, 0);
    serial[0] = 'C';
    const int crate = raw_connect(server_.port);
    ASSERT_EQ(0, raw_status(crate, wire::OP_CRATE_OPEN, 16, serial));
    for (int request = 0; request < 200; ++request)
        ASSERT_EQ(0, raw_status(crate, wire::OP_CRATE_MODULES, 0));
    close(crate);
    const long peak = peak_kib(server_.pid);
    EXPECT_LT(0, peak);
    EXPECT_GT(100 * 1024, peak);
}

// A replay used to hold each state of its recording as it came (a module it read as a whole
// flash of numbers), its configuration's text and JSON beside: a crate whose module list
// alternates took 70 MiB for 20,000 lines and 331 MiB for 100,000, and with a read in each
// state 1.1 GiB for 4,000 lines. A recording now costs the distinct states it serves (lists
// and modules that come back are the ones kept before) and a few bytes a change; it serves
// each state as recorded.
TEST_F(Simulator, LongReplayCostsItsDistinctStatesNotItsLines) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow and quarantine are no measure of the server's needs";
#endif
    // Two modules, then the first alone, over and over; each state reads 96 words of one.
    const std::string q_bytes = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) text += "UVFR";  // "QQQ" in base64
        return text;
    }();
    const std::string r_bytes = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) text += "UlJS";  // "RRR"
        return text;
    }();
    struct Row {
        int lines;
        long peak_kib;
    };
    Row rows[] = {{20000, 0}, {100000, 0}};
    for (Row &row : rows) {
        SCOPED_TRACE(row.lines);
        std::string recording =
            R"({"fn": "QBX_GetCrates", "pid": 1, "rc": 0, "crates": ["R"]})"
            "\n"
            R"({"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "rc": 0, "crate": "R"})"
            "\n";
        for (int line = 2, state = 0; line + 4 <= row.lines; line += 4, state = 1 - state) {
            const std::string slot = state == 0 ? "2" : "1";
            recording += R"({"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, )"
                         R"("mids": [18247, )" +
                         std::string(state == 0 ? "18247" : "0") + "]}\n" +
                         R"({"fn": "QBXAVR_Open", "pid": 1, "handle": "m", "rc": 0, "crate": "R", )"
                         R"("slot": )" +
                         slot + R"(, "reached": "R", "channel": )" + slot + "}\n" +
                         R"({"fn": "QBXAVR_ReadProgrammMemory", "pid": 1, "handle": "m", "rc": 0, )"
                         R"("start_word": 0, "words": 96, "data": ")" +
                         (state == 0 ? q_bytes : r_bytes) + "\"}\n" +
                         R"({"fn": "QBXAVR_Close", "pid": 1, "handle": "m", "rc": 0})"
                         "\n";
        }
        server_.dir = make_temp_dir();
        server_.replay = server_.dir + "/alternating.jsonl";
        write_file(server_.replay, std::vector<unsigned char>(recording.begin(), recording.end()));
        server_.keep_state = false;
        // A server that grows with the lines again stops at this bound, not at the machine's.
        server_.limits = "-v 1048576";
        ASSERT_TRUE(start_sim(&server_, "{}"));
        use_server(server_);
        CrateHandle crate;
        QBX_Init(&crate);
        ASSERT_EQ(0, QBX_OpenCrate(&crate, 0x7F000001, 11111, 0, "R"));
        for (int request = 1; request <= 200; ++request) {
            SCOPED_TRACE(request);
            uint16_t mids[16] = {};
            ASSERT_EQ(0, QBX_GetCrateModules(&crate, mids));
            const bool both = request % 2 == 1;
            EXPECT_EQ(0x4747, mids[0]);
            EXPECT_EQ(both ? 0x4747 : 0, mids[1]);
            if (request % 40 > 1) continue;
            // The module read in this state answers its bytes, the flash beyond them erased.
            AvrHandle module;
            ASSERT_EQ(0, open_module(&module, "R", both ? 2 : 1));
            std::vector<unsigned char> bytes(2 * 97);
            EXPECT_EQ(0, QBXAVR_ReadProgrammMemory(&module, bytes.data(), 97, 0));
            std::vector<unsigned char> recorded(2 * 97, 0xFF);
            std::fill_n(recorded.begin(), 192, both ? 'Q' : 'R');
            EXPECT_EQ(recorded, bytes);
            EXPECT_EQ(0, QBXAVR_Close(&module));
        }
        QBX_Close(&crate);
        row.peak_kib = peak_kib(server_.pid);
        discard_sim(&server_);
    }
    printf("replay peak for %d and %d lines: %ld and %ld KiB\n", rows[0].lines, rows[1].lines,
           rows[0].peak_kib, rows[1].peak_kib);
    for (const Row &row : rows) {
        EXPECT_LT(0, row.peak_kib);
        EXPECT_GT(64 * 1024, row.peak_kib) << row.lines;
    }
    // 80,000 more lines (20,000 more changes) cost little beside them.
    EXPECT_GT(16 * 1024, rows[1].peak_kib - rows[0].peak_kib);
}

// A module handle opened before another session's module list changed still reaches the
// module it opened: what it reads is that module's flash, kept until the handle closes, even
// while the states after it are made and shared.
TEST_F(Simulator, ReplayedHandleOpenedBeforeAChangeReadsItsOwnModule) {
    const std::string q_bytes = "UVFRUVFR", r_bytes = "UlJSUlJS";  // "QQQQQQ", "RRRRRR"
    const std::string recording =
        R"({"fn": "QBX_GetCrates", "pid": 1, "rc": 0, "crates": ["H"]}
{"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "rc": 0, "crate": "H"}
{"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18247]}
{"fn": "QBXAVR_Open", "pid": 2, "handle": "m", "rc": 0, "crate": "H", "slot": 1, "reached": "H", "channel": 1}
{"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18247, 18247]}
{"fn": "QBXAVR_ReadProgrammMemory", "pid": 2, "handle": "m", "rc": 0, "start_word": 0, "words": 3, "data": ")" +
        q_bytes + R"("}
{"fn": "QBXAVR_Open", "pid": 1, "handle": "n", "rc": 0, "crate": "H", "slot": 1, "reached": "H", "channel": 1}
{"fn": "QBXAVR_ReadProgrammMemory", "pid": 1, "handle": "n", "rc": 0, "start_word": 0, "words": 3, "data": ")" +
        r_bytes + R"("}
{"fn": "QBXAVR_Close", "pid": 1, "handle": "n", "rc": 0}
{"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18247]}
{"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18247, 18247]}
{"fn": "QBXAVR_Close", "pid": 2, "handle": "m", "rc": 0}
)";
    server_.dir = make_temp_dir();
    server_.replay = server_.dir + "/handles.jsonl";
    write_file(server_.replay, std::vector<unsigned char>(recording.begin(), recording.end()));
    server_.keep_state = false;
    ASSERT_TRUE(start_sim(&server_, "{}"));
    use_server(server_);
    CrateHandle crate;
    QBX_Init(&crate);
    ASSERT_EQ(0, QBX_OpenCrate(&crate, 0x7F000001, 11111, 0, "H"));
    // The module list as recorded, slot 1 read in the first two states.
    const struct {
        uint16_t slot_2;
        char read;  // 0: not read
    } states[] = {{0, 'Q'}, {0x4747, 'R'}, {0, 0}, {0x4747, 0}};
    for (const auto &state : states) {
        SCOPED_TRACE(state.slot_2);
        uint16_t mids[16] = {};
        ASSERT_EQ(0, QBX_GetCrateModules(&crate, mids));
        EXPECT_EQ(0x4747, mids[0]);
        EXPECT_EQ(state.slot_2, mids[1]);
        if (state.read == 0) continue;
        AvrHandle module;
        ASSERT_EQ(0, open_module(&module, "H", 1));
        std::vector<unsigned char> bytes(8);
        EXPECT_EQ(0, QBXAVR_ReadProgrammMemory(&module, bytes.data(), 4, 0));
        std::vector<unsigned char> recorded(8, 0xFF);
        std::fill_n(recorded.begin(), 6, state.read);
        EXPECT_EQ(recorded, bytes);
        EXPECT_EQ(0, QBXAVR_Close(&module));
    }
    QBX_Close(&crate);
}

// A configuration, a state file or a kind file that is no regular file used to be read
// without bound (a link to /dev/zero), to abort (a directory) or to hang (a FIFO); a state
// file without its kind was served as whatever kind the configuration said.
TEST_F(Simulator, OddStateAndConfigurationFilesAreRefusedAtOnce) {
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    stop_sim(&server_);
    const std::string kind_file = server_.dir + "/state/F-1.flash.kind";
    const std::string config = server_.dir + "/crates.json";
    struct Case {
        const char *what;
        std::function<void()> make;  // turns the kind file (or the configuration) odd
        std::string error;
    };
    const Case cases[] = {
        {"a link to /dev/zero", [&] { symlink("/dev/zero", kind_file.c_str()); },
         "F-1.flash.kind is not a regular file"},
        {"a directory", [&] { mkdir(kind_file.c_str(), 0700); },
         "F-1.flash.kind is not a regular file"},
        {"a FIFO", [&] { mkfifo(kind_file.c_str(), 0600); },
         "F-1.flash.kind is not a regular file"},
        {"missing", [] {}, "F-1.flash.kind: No such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(kind_file);
        c.make();
        const ProcessResult result = run_process({"timeout", "10", QBXD_SIM_BIN, "--port", "0",
                                                  "--state", server_.dir + "/state", config});
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("--reset-state")) << result.err;
    }
    // White space around the kind is no other kind.
    remove_tree(kind_file);
    write_file(kind_file, {'Q', 'B', 'X', '7', '1', '\r', '\n'});
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    stop_sim(&server_);
    for (const std::string &odd : {std::string("fifo"), std::string("folder")}) {
        const std::string path = server_.dir + "/" + odd;
        if (odd == "fifo")
            mkfifo(path.c_str(), 0600);
        else
            mkdir(path.c_str(), 0700);
        const ProcessResult result =
            run_process({"timeout", "10", QBXD_SIM_BIN, "--port", "0", path});
        EXPECT_EQ(1, result.status);
        EXPECT_NE(std::string::npos, result.err.find(path + " is not a regular file")) << odd;
    }
}

// One QBX71 that waits the longest delay a configuration may give before each block it writes.
static const char SLOWEST_MODULE[] = R"({"crates": [{"serial": "F", "slots": {
    "1": {"kind": "QBX71", "faults": {"write_delay_ms": 4000}}}}]})";

// A stop used to wait out the write delay in flight; now it ends the server at once.
TEST_F(Simulator, StopDuringAWriteDelayIsPrompt) {
    ASSERT_TRUE(start_sim(&server_, SLOWEST_MODULE));
    use_server(server_);
    AvrHandle handle;
    ASSERT_EQ(0, open_module(&handle, "F", 1));
    std::vector<unsigned char> block(2048, 0);
    std::thread writer([&] {
        QBXAVR_WriteProgrammMemoryCb(
            &handle, block.data(), 1024, 0,
            [](intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }, nullptr);
    });
    while (count_requests(server_, "avr_write") < 1) usleep(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, stop_sim(&server_));
    // Well within the delay of 4 s, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    writer.join();
    QBXAVR_Close(&handle);
}

// The longest delay a configuration may give used to time out the block it slowed (4990 ms
// of a 5 s deadline); a block at the bound, kept in its state file, is written.
TEST_F(Simulator, WriteAtTheLongestDelayIsInTime) {
    ASSERT_TRUE(start_sim(&server_, SLOWEST_MODULE));
    use_server(server_);
    AvrHandle handle;
    ASSERT_EQ(0, open_module(&handle, "F", 1));
    std::vector<unsigned char> block(2048, 0);
    EXPECT_EQ(0, QBXAVR_WriteProgrammMemoryCb(
                     &handle, block.data(), 1024, 0,
                     [](intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }, nullptr));
    QBXAVR_Close(&handle);
}

// An unknown operation used to get 13 on a connection that had opened something; a frame
// used to have its deadline from the end of the last reply, not from its own first byte.
TEST_F(Simulator, UnknownOperationsAndSlowFrames) {
    server_.options = {"--idle-timeout", "2"};
    ASSERT_TRUE(start_sim(&server_, ONE_MODULE));
    const int fd = raw_connect(server_.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wire::E_OK, raw_status(fd, wire::OP_SVC_OPEN, 0));
    EXPECT_EQ(wire::E_PROTOCOL, raw_status(fd, 77, 0));
    EXPECT_EQ(wire::E_WRONG_STATE, raw_status(fd, wire::OP_AVR_ERASE, 0));
    // Silent 1.8 s, then a header over 0.5 s: within 2 s of its first byte.
    usleep(1800 * 1000);
    unsigned char header[wire::HEADER_SIZE];
    wire::encode_header({wire::OP_GET_CRATES, 0, 0}, header);
    send(fd, header, 1, MSG_NOSIGNAL);
    usleep(500 * 1000);
    send(fd, header + 1, sizeof header - 1, MSG_NOSIGNAL);
    unsigned char reply[wire::HEADER_SIZE];
    EXPECT_EQ(static_cast<ssize_t>(sizeof reply), recv(fd, reply, sizeof reply, MSG_WAITALL));
    close(fd);
}

// A serial holding a line feed used to forge a line of the request log.
TEST_F(Simulator, RequestLogEscapesSerials) {
    ASSERT_TRUE(start_sim(&server_, R"({"crates": [{"serial": "A B\n%", "slots": {}}]})"));
    use_server(server_);
    CrateHandle crate;
    QBX_Init(&crate);
    QBX_OpenCrate(&crate, 0x7F000001, 11111, 0, "A B\n%");
    QBX_Close(&crate);
    bool found = false;
    for (const std::string &line : request_log(server_))
        found = found || line.find("op=crate_open crate=A%20B%0A%25 ") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST(Qbxfwgen, ValuesOutsideTheKindAreRefused) {
    const std::string dir = make_temp_dir();
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
    write_file(dir + "/outside.bin", {1, 2, 3});
    ASSERT_EQ(0, symlink((dir + "/outside.bin").c_str(), (dir + "/link.bin").c_str()));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{"--kind", "QBX71", "-o", "x.bin"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--kind", "QBX99", "-o", "x.bin"}, 2, "unknown kind QBX99; the kinds are QBX61, QBX62"},
        {{"--kind", "QBX71", "--version", "300.1", "-o", "x.bin"}, 2, "--version 300.1: numbers"},
        {{"--kind", "QBX71", "--version", "abc", "-o", "x.bin"}, 2, "--version abc: numbers"},
        {{"--kind", "QBX71", "--version", "1.2.3", "-o", "x.bin"},
         2,
         "QBX71 has 2 version numbers"},
        {{"--kind", "QBX71", "--date", "2026-12-11T10:00:00", "-o", "x.bin"},
         2,
         "date: at most 13 characters"},
        {{"--kind", "QBX71", "--serial", "0123456789ABCDEFG", "-o", "x.bin"},
         2,
         "serial: at most 16 characters"},
        {{"--kind", "QBX71", "--keep", "K", "-o", "x.bin"}, 2, "QBX71 has no keep region"},
        {{"--kind", "QBX61", "--size", "8193", "-o", "x.bin"}, 2, "size: at most 8192 bytes"},
        // --size is decimal ("0300" used to be octal) and keeps the info block whole.
        {{"--kind", "QBX61", "--size", "0300", "-o", "x.bin"}, 0, ""},
        {{"--kind", "QBX71", "--size", "100", "-o", "x.bin"},
         2,
         "--size 100 cuts the QBX71's info block: at least 172 bytes"},
        {{"--kind", "QBX71", "--size", "0x100", "-o", "x.bin"}, 2, "a decimal number of bytes"},
        {{"--kind", "QBX71", "-o", "fifo"}, 1, "cannot write fifo: not a regular file"},
        // A planted link is neither followed nor replaced.
        {{"--kind", "QBX71", "-o", "link.bin"}, 1, "cannot write link.bin: not a regular file"},
        {{"--kind", "QBX71", "-o", "/dev/null"}, 1, "cannot write /dev/null: not a regular file"},
        {{"--kind", "QBX71", "--bogus", "-o", "x.bin"},
         2,
         "unknown option --bogus (see qbxfwgen --help)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 0]);
        std::vector<std::string> args = {QBXFWGEN_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_process(args, {dir, {}, {}});
        EXPECT_EQ(c.status, result.status);
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
    }
    EXPECT_EQ(300u, read_file(dir + "/x.bin").size());  // the last written: "0300" bytes
    EXPECT_EQ(std::vector<unsigned char>({1, 2, 3}), read_file(dir + "/outside.bin"));
    remove_tree(dir);
}

// A write that fails half-way (here a file size limit of 64 KiB, as a full disk would)
// leaves the earlier file whole and no half image or temporary file beside it.
TEST(Qbxfwgen, FailedWriteKeepsTheEarlierFile) {
    const std::string dir = make_temp_dir();
    ASSERT_EQ(0,
              run_process({QBXFWGEN_BIN, "--kind", "QBX61", "-o", "fw.bin"}, {dir, {}, {}}).status);
    const std::vector<unsigned char> earlier = read_file(dir + "/fw.bin");
    const ProcessResult result =
        run_process({"/bin/bash", "-c", "ulimit -f 64 && exec \"$@\"", "sh", QBXFWGEN_BIN, "--kind",
                     "QBX71", "-o", "fw.bin"},
                    {dir, {}, {}});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(0u, result.err.find("qbxfwgen: cannot write fw.bin: File too large")) << result.err;
    EXPECT_EQ(earlier, read_file(dir + "/fw.bin"));
    EXPECT_EQ(std::vector<std::string>({"fw.bin"}), folder_entries(dir));
    remove_tree(dir);
}

}  // namespace
