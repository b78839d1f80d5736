// What reaches a terminal from both programs when crate serials, module data and file names
// hold control bytes: every output shows them escaped, and a printed command stays one line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "rescue_line.h"
#include "sim_server.h"

namespace {

// A crate serial that would set the terminal's title, clear its screen and break a line.
const char HOSTILE_CRATE[] = "Q\x1b]0;T\x07\x1b[2J\nZ";
// The same bytes in a module's serial and date and in a file name.
const char HOSTILE_SERIAL[] = "M\x1b[2J\x07";
const char HOSTILE_DATE[] = "D\x1b]0;x\x07";
const char HOSTILE_FILE[] = "fw\x1b[2J\n\x7f.bin";

std::string hostile_config() {
    const nlohmann::json module = {
        {"kind", "QBX71"},
        {"image", {{"serial", HOSTILE_SERIAL}, {"date", HOSTILE_DATE}, {"version", {1, 1}}}}};
    nlohmann::json failing = module;
    failing["faults"] = {{"write", 12}, {"write_after_words", 1024}};
    const nlohmann::json config = {
        {"crates", {{{"serial", HOSTILE_CRATE}, {"slots", {{"1", module}, {"2", failing}}}}}}};
    return config.dump();
}

// The first byte of `text` that a terminal would take as a control (a line feed ends a line
// and is allowed), or "" when there is none.
std::string raw_control_byte(const std::string &text) {
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
            char shown[8];
            snprintf(shown, sizeof shown, "0x%02x", byte);
            return shown;
        }
    }
    return "";
}

// The server, stopped and removed however the test ends.
struct HostileLab {
    SimServer server;
    ~HostileLab() { discard_sim(&server); }
};

TEST(TerminalText, ControlBytesOfCratesModulesAndFilesAreShownEscaped) {
    HostileLab lab;
    SimServer &server = lab.server;
    ASSERT_TRUE(start_sim(&server, hostile_config()));
    ImageSpec wish;
    wish.kind = find_module_kind("QBX71");
    wish.version = {2, 0};
    wish.serial = "FILE";
    wish.date = HOSTILE_DATE;
    const std::string firmware = server.dir + "/" + HOSTILE_FILE;
    write_file(firmware, build_firmware_image(wish));
    const std::string backups = server.dir + "/backups";
    const std::vector<std::string> env = client_environment(server);
    const auto run = [&](std::vector<std::string> argv) {
        return run_process(argv, {server.dir, env, {}});
    };
    const std::string qbxmod = QBXMOD_BIN;
    struct Case {
        const char *what;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"qbxmodflash narrating, a module failing", {QBXMODFLASH_BIN, "-v", "--all", firmware}},
        {"qbxmodflash, a missing file", {QBXMODFLASH_BIN, firmware + "\x1b[1m.missing"}},
        {"list", {qbxmod, "list"}},
        {"list --modules", {qbxmod, "list", "--modules"}},
        {"info", {qbxmod, "info", firmware}},
        {"flash --dry-run", {qbxmod, "flash", "--dry-run", "--all", firmware}},
        {"flash, a module failing",
         {qbxmod, "flash", "--yes", "--all", "--backup-dir", backups, firmware}},
        {"flash -v",
         {qbxmod, "flash", "-v", "--yes", "--csn", HOSTILE_CRATE, "--slot", "1", "--reinstall",
          firmware}},
        {"backup",
         {qbxmod, "backup", "--csn", HOSTILE_CRATE, "--slot", "1", "-o",
          server.dir + "/" + HOSTILE_FILE + ".backup"}},
        {"restore",
         {qbxmod, "restore", "-v", "--csn", HOSTILE_CRATE, "--slot", "1",
          server.dir + "/" + HOSTILE_FILE + ".backup"}},
        {"history", {qbxmod, "history"}},
        {"a crate that is not listed", {qbxmod, "list", "--csn", "\x1b[2Jnone"}},
        {"an unexpected argument", {qbxmod, "history", "\x1b]0;x\x07"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult result = run(c.argv);
        EXPECT_EQ(raw_control_byte(result.out), "") << result.out;
        EXPECT_EQ(raw_control_byte(result.err), "") << result.err;
        // Each printed command is one line that a shell reads back as the same words.
        for (const std::string *text : {&result.out, &result.err}) {
            size_t at = text->find("qbxmod restore --csn ");
            for (; at != std::string::npos; at = text->find("qbxmod restore --csn ", at + 1)) {
                const std::string line = text->substr(at, text->find('\n', at) - at);
                if (line.find("--csn CRATE") != std::string::npos) continue;  // a help text
                EXPECT_NE(line.find("--csn $'Q\\x1b]0;T\\x07\\x1b[2J\\x0aZ' --slot "),
                          std::string::npos)
                    << line;
            }
        }
    }
    // The rollback of the run that saved backups, planned and written.
    const nlohmann::json history =
        nlohmann::json::parse(run({qbxmod, "history", "--json"}).out, nullptr, false);
    std::string rollout;
    for (const nlohmann::json &entry : history)
        if (entry.value("program", "") == "qbxmod flash" && entry.value("backup_dir", "") != "")
            rollout = entry.value("run", "");
    ASSERT_FALSE(rollout.empty()) << history.dump();
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{qbxmod, "rollback", "--dry-run", rollout},
          std::vector<std::string>{qbxmod, "rollback", "--yes", rollout}}) {
        SCOPED_TRACE(argv[2]);
        const ProcessResult result = run(argv);
        EXPECT_NE(std::string::npos, result.out.find("Q\\x1b]0;T\\x07\\x1b[2J\\x0aZ"))
            << result.out;
        EXPECT_EQ(raw_control_byte(result.out), "") << result.out;
        EXPECT_EQ(raw_control_byte(result.err), "") << result.err;
    }
    // The escaped bytes are named, not dropped.
    const ProcessResult listed = run({qbxmod, "list"});
    EXPECT_NE(listed.out.find("Q\\x1b]0;T\\x07\\x1b[2J\\x0aZ"), std::string::npos) << listed.out;
}

}  // namespace
