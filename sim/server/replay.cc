#include "server/replay.h"

#include <openssl/evp.h>
#include <stdio.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "firmware/module_kinds.h"
#include "platform/crate_system.h"

namespace {

using json = nlohmann::ordered_json;

// The stand-in libraries' requests per call: a read in chunks of this many words, a write
// in blocks of this many.
constexpr uint32_t READ_CHUNK_WORDS = 65536;
constexpr uint32_t WRITE_BLOCK_WORDS = 1024;

struct ReplayModule {
    std::vector<int> flash;  // -1: never read
    bool changed = false;    // erased or written: later reads say nothing of the start
    std::map<std::string, uint32_t> requests;
    json script = json::array();
};

struct ReplayCrate {
    std::string serial;
    bool mids_known = false;
    uint16_t mids[SLOT_COUNT] = {};
    std::map<std::string, uint32_t> requests;
    json script = json::array();
    ReplayModule modules[SLOT_COUNT];
};

struct Replay {
    std::vector<ReplayCrate> crates;
    bool crates_known = false;
    std::map<std::string, uint32_t> requests;
    json script = json::array();
    std::map<std::string, ReplayCrate *> crate_of_handle;
    std::map<std::string, std::pair<ReplayCrate *, int>> module_of_handle;
};

// A text of the recording: %HH back to its byte.
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Counts `requests` of `op` (the last of which failed with `rc` when it is not 0).
void count(std::map<std::string, uint32_t> &counts, json &script, const std::string &op,
           uint32_t requests, int rc) {
    counts[op] += requests;
    if (rc != 0) script.push_back({{"op", op}, {"request", counts[op]}, {"code", rc}});
}

ReplayCrate *crate_named(Replay &replay, const std::string &serial) {
    for (ReplayCrate &crate : replay.crates)
        if (crate.serial == serial) return &crate;
    return nullptr;
}

const ModuleKind *kind_of(uint16_t mid) {
    for (const ModuleKind &kind : module_kinds)
        if (static_cast<uint16_t>(kind.mid) == mid) return &kind;
    return nullptr;
}

std::string text_of(const json &line, const char *key) {
    const auto member = line.find(key);
    if (member == line.end() || !member->is_string())
        throw std::runtime_error(std::string("no text \"") + key + "\"");
    return member->get<std::string>();
}

uint32_t number_of(const json &line, const char *key) {
    const auto member = line.find(key);
    if (member == line.end() || !member->is_number_unsigned())
        throw std::runtime_error(std::string("no number \"") + key + "\"");
    return member->get<uint32_t>();
}

void read_bytes(ReplayModule &module, const ModuleKind &kind, uint32_t start_word,
                const std::string &encoded) {
    std::vector<unsigned char> bytes(encoded.size() / 4 * 3 + 3);
    const int n =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(encoded.data()),
                        static_cast<int>(encoded.size()));
    if (n < 0) throw std::runtime_error("the read's data is not base64");
    size_t length = static_cast<size_t>(n);
    for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i) --length;
    if (module.flash.empty()) module.flash.assign(2 * kind.flash_words, -1);
    for (size_t i = 0; i < length; ++i) {
        const size_t address = 2 * static_cast<size_t>(start_word) + i;
        if (address >= module.flash.size()) throw std::runtime_error("a read beyond the flash");
        if (module.flash[address] >= 0 && module.flash[address] != bytes[i])
            throw std::runtime_error("the module was read at byte " + std::to_string(address) +
                                     " with contradicting bytes");
        module.flash[address] = bytes[i];
    }
}

void replay_line(Replay &replay, const json &line) {
    const std::string function = text_of(line, "fn");
    const int rc = line.value("rc", 0);
    const std::string handle =
        std::to_string(line.value("pid", 0L)) + "/" + line.value("handle", std::string());
    if (function == "QBX_Init" || function == "QBX_Close" || function == "QBXAVR_Init" ||
        function == "QBX_GetErrorString" || function == "QBXAVR_GetErrorString")
        return;
    if (function == "QBX_OpenSvcControl") {
        count(replay.requests, replay.script, "service_open", 1, rc);
    } else if (function == "QBX_GetCrates") {
        count(replay.requests, replay.script, "crate_list", 1, rc);
        if (rc == 0 && !replay.crates_known) {
            for (const json &entry : line.at("crates"))
                if (!entry.get<std::string>().empty()) {
                    replay.crates.emplace_back();
                    replay.crates.back().serial = unescape(entry.get<std::string>());
                }
            replay.crates_known = true;
        }
    } else if (function == "QBX_OpenCrate") {
        ReplayCrate *crate = crate_named(replay, unescape(text_of(line, "crate")));
        if (crate == nullptr) return;  // not listed: the server says so by itself
        count(crate->requests, crate->script, "open", 1, rc);
        if (rc == 0) replay.crate_of_handle[handle] = crate;
    } else if (function == "QBX_GetCrateModules") {
        ReplayCrate *crate = replay.crate_of_handle[handle];
        if (crate == nullptr) throw std::runtime_error("module IDs of a crate never opened");
        count(crate->requests, crate->script, "modules", 1, rc);
        if (rc == 0 && !crate->mids_known) {
            const std::vector<uint16_t> mids = line.at("mids").get<std::vector<uint16_t>>();
            for (int slot = 0; slot < SLOT_COUNT && slot < static_cast<int>(mids.size()); ++slot)
                crate->mids[slot] = mids[static_cast<size_t>(slot)];
            crate->mids_known = true;
        }
    } else if (function == "QBXAVR_Open") {
        const std::string serial =
            unescape(rc == 0 ? text_of(line, "reached") : text_of(line, "crate"));
        const int slot =
            static_cast<int>(rc == 0 ? number_of(line, "channel") : number_of(line, "slot"));
        ReplayCrate *crate = crate_named(replay, serial);
        if (crate == nullptr || slot < 1 || slot > SLOT_COUNT) return;
        ReplayModule &module = crate->modules[slot - 1];
        count(module.requests, module.script, "open", 1, rc);
        if (rc == 0) replay.module_of_handle[handle] = {crate, slot};
    } else {
        const auto found = replay.module_of_handle.find(handle);
        if (found == replay.module_of_handle.end())
            throw std::runtime_error(
                function == "QBXAVR_ReadProgrammMemory" || function == "QBXAVR_ChipErase" ||
                        function == "QBXAVR_WriteProgrammMemoryCb" || function == "QBXAVR_Close"
                    ? "a call on a module never opened"
                    : "unknown function " + function);
        ReplayCrate &crate = *found->second.first;
        const int slot = found->second.second;
        ReplayModule &module = crate.modules[slot - 1];
        if (function == "QBXAVR_ReadProgrammMemory") {
            const uint32_t words = number_of(line, "words");
            const uint32_t chunks =
                words == 0 ? 1 : (words + READ_CHUNK_WORDS - 1) / READ_CHUNK_WORDS;
            count(module.requests, module.script, "read", rc != 0 ? 1 : chunks, rc);
            const ModuleKind *kind = kind_of(crate.mids[slot - 1]);
            if (rc == 0 && !module.changed && kind != nullptr)
                read_bytes(module, *kind, number_of(line, "start_word"), text_of(line, "data"));
        } else if (function == "QBXAVR_ChipErase") {
            count(module.requests, module.script, "erase", 1, rc);
            module.changed = true;
        } else if (function == "QBXAVR_WriteProgrammMemoryCb") {
            const uint32_t words = number_of(line, "words");
            const uint32_t blocks = (words + WRITE_BLOCK_WORDS - 1) / WRITE_BLOCK_WORDS;
            count(module.requests, module.script, "write",
                  rc != 0 ? number_of(line, "progress") + 1 : blocks, rc);
            module.changed = true;
        } else if (function == "QBXAVR_Close") {
            count(module.requests, module.script, "close", 1, rc);
            replay.module_of_handle.erase(found);
        } else {
            throw std::runtime_error("unknown function " + function);
        }
    }
}

json slot_configuration(const ReplayCrate &crate, int slot) {
    const uint16_t mid = crate.mids[slot - 1];
    const ReplayModule &module = crate.modules[slot - 1];
    const ModuleKind *kind = kind_of(mid);
    if (kind == nullptr) {
        if (mid == MID_UNKNOWN) return "unidentified";
        char text[8];
        snprintf(text, sizeof text, "0x%04x", mid);
        return {{"mid", text}};
    }
    json entry = {{"kind", kind->name}};
    if (!module.flash.empty()) {
        std::vector<unsigned char> bytes(module.flash.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = module.flash[i] < 0 ? 0xFF : static_cast<unsigned char>(module.flash[i]);
        std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]), bytes.data(),
                                      static_cast<int>(bytes.size()));
        encoded.resize(static_cast<size_t>(n));
        entry["flash"] = encoded;
    }
    if (!module.script.empty()) entry["faults"] = {{"script", module.script}};
    return entry;
}

}  // namespace

bool replay_configuration(const std::string &path, std::string *config, std::string *error) {
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        *error = "cannot read " + path;
        return false;
    }
    Replay replay;
    char *text = nullptr;
    size_t capacity = 0;
    int number = 0;
    bool ok = true;
    for (ssize_t n; ok && (n = getline(&text, &capacity, file)) > 0;) {
        ++number;
        const std::string line(text, static_cast<size_t>(n));
        const json parsed = json::parse(line, nullptr, false);
        try {
            if (line.back() != '\n' || !parsed.is_object())
                throw std::runtime_error("not a whole JSON line (a truncated recording?)");
            replay_line(replay, parsed);
        } catch (const std::exception &e) {
            *error = path + " line " + std::to_string(number) + ": " + e.what();
            ok = false;
        }
    }
    free(text);
    fclose(file);
    if (!ok) return false;
    if (!replay.crates_known) {
        *error = path + ": no crate list was recorded";
        return false;
    }
    json crates = json::array();
    for (const ReplayCrate &crate : replay.crates) {
        json entry = {{"serial", crate.serial}, {"slots", json::object()}};
        if (!crate.script.empty()) entry["faults"] = {{"script", crate.script}};
        for (int slot = 1; slot <= SLOT_COUNT; ++slot)
            if (crate.mids[slot - 1] != MID_EMPTY)
                entry["slots"][std::to_string(slot)] = slot_configuration(crate, slot);
        crates.push_back(entry);
    }
    json document = {{"crates", crates}};
    if (!replay.script.empty()) document["faults"] = {{"script", replay.script}};
    *config = document.dump(1);
    return true;
}
