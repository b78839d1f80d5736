// qbxmod's pages against the simulated crate server: the listing's map with markup in crate
// and module data, a run's page with a failed module, a rollback's page, and a page file
// that is never replaced. The browser test opens such pages in a real browser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "process.h"
#include "sim_server.h"

namespace {

// Markup in a crate serial and in a module's serial, an unidentified module, a block whose
// CRC fails, empty slots, and in crate LAB-2 a module whose write fails.
const char PAGE_CRATES[] = R"({"crates": [
  {"serial": "<img src=x>", "slots": {
    "1": {"kind": "QBX71", "image": {"serial": "<b>S1&", "version": [1, 1]}},
    "2": "unidentified",
    "3": {"kind": "QBX73", "image": {"serial": "S3", "bad_crc": true}}}},
  {"serial": "LAB-2", "slots": {
    "16": {"kind": "QBX71", "image": {"serial": "S16", "version": [1, 1]},
           "faults": {"write": 12, "write_after_words": 1024}}}}]})";

class QbxmodPage : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_sim(&server_, PAGE_CRATES));
        ImageSpec firmware;
        firmware.kind = find_module_kind("QBX71");
        firmware.version = {2, 0};
        write_file(server_.dir + "/fw.bin", build_firmware_image(firmware));
    }
    void TearDown() override { discard_sim(&server_); }

    ProcessResult qbxmod(std::vector<std::string> args) {
        args.insert(args.begin(), QBXMOD_BIN);
        return run_process(args, {server_.dir, client_environment(server_), {}});
    }

    std::string read_text(const std::string &path) {
        const std::vector<unsigned char> bytes = read_file(path);
        return std::string(bytes.begin(), bytes.end());
    }

    SimServer server_;
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Nothing loaded from elsewhere and nothing run: every tag is one of the page's own, none
// with a source, a link or a handler, and the style imports nothing.
void expect_self_contained(const std::string &page) {
    EXPECT_EQ(0u, page.rfind("<!DOCTYPE html>", 0));
    const std::set<std::string> own = {
        "!DOCTYPE", "html",  "head",  "meta",  "title", "style", "body", "h1", "h2",      "dl",
        "dt",       "dd",    "div",   "ul",    "ol",    "li",    "span", "b",  "section", "header",
        "footer",   "table", "thead", "tbody", "tr",    "th",    "td",   "br", "p"};
    for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        const size_t end = page.find('>', at);
        ASSERT_NE(std::string::npos, end);
        const std::string tag = page.substr(at + 1, end - at - 1);
        const std::string name =
            tag.substr(tag[0] == '/', tag.find_first_of(" >") - (tag[0] == '/'));
        EXPECT_TRUE(own.count(name) != 0) << tag;
        for (const char *outside : {"src=", "href=", " on"})
            EXPECT_EQ(std::string::npos, tag.find(outside)) << tag;
    }
    EXPECT_EQ(std::string::npos, page.find("@import"));
    EXPECT_EQ(std::string::npos, page.find("url("));
}

TEST_F(QbxmodPage, ListMapsEverySlotWithCrateAndModuleDataAsText) {
    const ProcessResult listed = qbxmod({"list", "--modules", "--html"});
    EXPECT_EQ(0, listed.status) << listed.err;
    const std::string &page = listed.out;
    expect_self_contained(page);
    EXPECT_EQ(32u, count_of(page, "<li class=\"cell "));
    EXPECT_NE(std::string::npos, page.find("Crate &lt;img src=x&gt;"));
    EXPECT_NE(std::string::npos, page.find("&lt;b&gt;S1&amp;"));
    EXPECT_EQ(std::string::npos, page.find("<img"));
    EXPECT_EQ(std::string::npos, page.find("<b>S1"));
    for (const char *state : {"&#10003; valid", "&#10007; unidentified", "! invalid CRC", "v1.1"})
        EXPECT_NE(std::string::npos, page.find(state)) << state;
    EXPECT_EQ(30u - 2u, count_of(page, ">empty</span>"));

    // One option name, two meanings: list's takes no file, flash's needs one.
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
        {{"list", "--json", "--html"}, "choose --json or --html"},
        {{"list", "--html=page.html"}, "option takes no value: --html=page.html"},
        {{"flash", "--all", "fw.bin", "--html"}, "missing value of --html"},
        {{"history", "--html"}, "unknown option --html"},
    };
    for (const auto &[args, message] : wrong) {
        const ProcessResult refused = qbxmod(args);
        EXPECT_EQ(2, refused.status) << message;
        EXPECT_NE(std::string::npos, refused.err.find(message)) << refused.err;
    }
}

TEST_F(QbxmodPage, RunPageShowsOutcomesNextStepsAndAWaitingRescueImage) {
    const std::string page_path = server_.dir + "/run.html";
    const ProcessResult run =
        qbxmod({"flash", "--yes", "--all", "--json", "--html", page_path, "fw.bin"});
    EXPECT_EQ(1, run.status) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    const std::string page = read_text(page_path);
    expect_self_contained(page);
    EXPECT_NE(std::string::npos, page.find(report["run"].get<std::string>()));
    EXPECT_NE(std::string::npos, page.find(report["firmware"][0]["sha256"].get<std::string>()));
    EXPECT_NE(std::string::npos, page.find("&#10003; flashed"));
    EXPECT_NE(std::string::npos, page.find("&#10007; failed"));
    EXPECT_NE(std::string::npos, page.find("next: restore with: qbxmod restore --csn LAB-2"));
    EXPECT_NE(std::string::npos, page.find("1.1 -&gt; 2.0"));
    EXPECT_EQ(std::string::npos, page.find("<img"));

    // The listing shows the failed module's rescue image waiting in its cell.
    const ProcessResult listed = qbxmod({"list", "--modules", "--html"});
    EXPECT_EQ(1u, count_of(listed.out, " rescue\">"));
    EXPECT_NE(std::string::npos, listed.out.find("rescue image waiting</span>"));
}

TEST_F(QbxmodPage, RollbackPageAndAPageFileThatExistsIsNeverReplaced) {
    const ProcessResult run = qbxmod({"flash", "--yes", "--csn", "<img src=x>", "--slot", "1",
                                      "--backup-dir", "b", "--json", "fw.bin"});
    ASSERT_EQ(0, run.status) << run.err;
    const std::string id = nlohmann::json::parse(run.out)["run"];
    const std::string page_path = server_.dir + "/rollback.html";
    const ProcessResult back = qbxmod({"rollback", "--yes", "--html", page_path, id});
    EXPECT_EQ(0, back.status) << back.err;
    const std::string page = read_text(page_path);
    EXPECT_NE(std::string::npos, page.find("<dt>Rollback of run</dt><dd>" + id));
    EXPECT_NE(std::string::npos, page.find("2.0 -&gt; 1.1"));

    // Naming the same file again refuses before any module is touched.
    const int erases = count_requests(server_, "avr_erase");
    const ProcessResult again = qbxmod({"flash", "--yes", "--all", "--html", page_path, "fw.bin"});
    EXPECT_EQ(3, again.status);
    EXPECT_NE(std::string::npos, again.err.find("a file of that name exists"));
    EXPECT_EQ(erases, count_requests(server_, "avr_erase"));
    EXPECT_EQ(page, read_text(page_path));
}

}  // namespace
