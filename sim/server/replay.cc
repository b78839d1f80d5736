#include "server/replay.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware/module_kinds.h"
#include "platform/crate_system.h"
#include "update/bounded_json.h"

namespace {

using json = nlohmann::ordered_json;

// The stand-in libraries' requests per call: a read in chunks of this many words, a write
// in blocks of this many.
constexpr uint32_t READ_CHUNK_WORDS = 65536;
constexpr uint32_t WRITE_BLOCK_WORDS = 1024;

// The requests of `per_request` words each that `words` take, rounded up without wrapping
// (a write of 4294967295 words was counted as none).
uint32_t requests_for(uint32_t words, uint32_t per_request) {
    return static_cast<uint32_t>((uint64_t{words} + per_request - 1) / per_request);
}

// A recording is read to these bounds: a line holds at most one read of a whole flash (175
// KiB in base64), a file the sessions of a long day.
constexpr size_t MAX_LINE_BYTES = 4 * 1024 * 1024;
constexpr uint64_t MAX_RECORDING_BYTES = 1024 * 1024 * 1024;

// A line that does not fit: the field (empty for the whole line) and the reason.
struct LineError : std::runtime_error {
    LineError(const std::string &field, const std::string &reason)
        : std::runtime_error(field.empty() ? reason : "field \"" + field + "\": " + reason) {}
};

// A module as the recorded calls saw it, while a call may still reach it.
struct ReplayModule {
    uint16_t mid = MID_EMPTY;
    std::vector<uint8_t> flash;  // the whole flash once read: 0xFF where never read
    std::vector<bool> known;     // the bytes of `flash` that a read answered
    bool changed = false;        // erased or written: later reads say nothing of the start
    bool failed_erase = false;   // a failed erase may have left bytes no earlier read saw
    std::map<std::string, uint32_t> requests;
    std::vector<ScriptedFailure> script;
};

// The modules of a crate between two module ID lists that differ, while a call may still
// reach them: the crate's latest, and an earlier one while a module handle opened in it is
// open. Then its modules are made into those the server serves (alike ones shared), and it
// is let go: a recording costs its distinct modules, not its lines.
struct ReplayEpoch {
    int change = -1;  // index into ReplayCrate::changes; -1: the slots before any change
    uint16_t mids[SLOT_COUNT] = {};
    ReplayModule modules[SLOT_COUNT];
    int handles = 0;  // open module handles that reach one of its modules
};

struct ReplayCrate {
    std::string serial;
    std::map<std::string, uint32_t> requests;
    std::vector<ScriptedFailure> script;
    bool mids_known = false;
    std::shared_ptr<const SlotModules> slots;                   // before any change, once made
    std::vector<SlotsChange> changes;                           // each one's modules set once made
    std::list<ReplayEpoch> epochs = std::list<ReplayEpoch>(1);  // the latest last
};

struct ModuleHandle {
    ReplayCrate *crate;
    std::list<ReplayEpoch>::iterator epoch;
    ReplayModule *module;
};

struct Replay {
    std::deque<ReplayCrate> crates;      // every crate seen, in the order first seen
    std::vector<CrateListChange> lists;  // each crate list that differs from the one before
    std::map<std::vector<int>, std::shared_ptr<const std::vector<int>>> kept_lists;
    std::map<std::string, uint32_t> requests;
    std::vector<ScriptedFailure> script;
    std::map<std::string, ReplayCrate *> crate_of_handle;
    std::map<std::string, ModuleHandle> module_of_handle;
    // The modules made so far, each kept once, by a digest of what they serve; and the slot
    // lists made of them.
    std::multimap<size_t, std::shared_ptr<const Module>> kept_modules;
    SlotModulesPool kept_slots;
};

std::string text_of(const json &line, const char *key) {
    const auto member = line.find(key);
    if (member == line.end() || !member->is_string()) throw LineError(key, "no text");
    return member->get<std::string>();
}

// A whole number from 0 to `max`: a fraction, a negative number or one beyond it is
// refused, never wrapped.
uint32_t number_value(const json &value, const std::string &field, uint32_t max) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max)
        throw LineError(field, (value.is_number() ? value.dump() + " is not" : "not") +
                                   std::string(" a whole number from 0 to ") + std::to_string(max));
    return static_cast<uint32_t>(value.get<uint64_t>());
}

uint32_t number_of(const json &line, const char *key, uint32_t max = 0xFFFFFFFFu) {
    const auto member = line.find(key);
    if (member == line.end()) throw LineError(key, "missing");
    return number_value(*member, key, max);
}

// A text of the recording: %HH back to its byte (a serial of any bytes, carried escaped).
std::string unescape(const std::string &text, const char *field) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const std::string digits = text.substr(i + 1, 2);
        if (digits.size() != 2 || !isxdigit(static_cast<unsigned char>(digits[0])) ||
            !isxdigit(static_cast<unsigned char>(digits[1])))
            throw LineError(field, "\"%" + digits + "\" is no escape %HH of two hex digits");
        out += static_cast<char>(std::stoi(digits, nullptr, 16));
        i += 2;
    }
    return out;
}

std::string serial_of(const json &line, const char *key) {
    std::string serial = unescape(text_of(line, key), key);
    if (serial.size() >= SERIAL_SIZE || serial.find('\0') != std::string::npos)
        throw LineError(key, "a crate serial has at most 15 bytes and no zero byte");
    return serial;
}

// Counts `requests` of `op` (the last of which failed with `rc` when it is not 0). The
// server counts a request in 32 bits: a recording of more is refused, not wrapped.
void count(std::map<std::string, uint32_t> &counts, std::vector<ScriptedFailure> &script,
           const std::string &op, uint32_t requests, int rc) {
    uint32_t &counted = counts[op];
    if (requests > 0xFFFFFFFFu - counted)
        throw LineError(
            "", "more than 4294967295 requests of " + op + ", more than the crate server counts");
    counted += requests;
    if (rc != 0) script.push_back({op, counted, rc, {}});
}

ReplayCrate *crate_named(Replay &replay, const std::string &serial) {
    for (ReplayCrate &crate : replay.crates)
        if (crate.serial == serial) return &crate;
    return nullptr;
}

// The crate of a serial that a call reached (named in `field`), added when first seen.
ReplayCrate &crate_seen(Replay &replay, const std::string &serial, const char *field) {
    if (ReplayCrate *crate = crate_named(replay, serial)) return *crate;
    if (serial.empty()) throw LineError(field, "an empty crate serial was reached");
    if (replay.crates.size() >= MAX_CRATES)
        throw LineError("", "a 17th crate: a crate system has at most 16");
    replay.crates.emplace_back();
    replay.crates.back().serial = serial;
    return replay.crates.back();
}

const ModuleKind *kind_of(uint16_t mid) {
    for (const ModuleKind &kind : module_kinds)
        if (static_cast<uint16_t>(kind.mid) == mid) return &kind;
    return nullptr;
}

std::vector<unsigned char> base64_bytes(const std::string &encoded, const char *field) {
    std::vector<unsigned char> bytes(encoded.size() / 4 * 3 + 3);
    const int n =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(encoded.data()),
                        static_cast<int>(encoded.size()));
    if (n < 0 || encoded.size() % 4 != 0) throw LineError(field, "not base64");
    size_t length = static_cast<size_t>(n);
    for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i) --length;
    bytes.resize(length);
    return bytes;
}

// A successful read. Before any change of the module its bytes are the module's own; after
// one (or where they contradict an earlier read after a failed erase) the read answers
// exactly what it answered in the lab, stuck bytes included.
void read_bytes(ReplayModule &module, const ModuleKind &kind, uint32_t start_word,
                const json &line) {
    const std::vector<unsigned char> bytes = base64_bytes(text_of(line, "data"), "data");
    const uint32_t words = number_of(line, "words");
    if (bytes.size() != 2 * static_cast<uint64_t>(words))
        throw LineError("data", std::to_string(bytes.size()) + " bytes for a read of " +
                                    std::to_string(words) + " words");
    if (2 * (static_cast<uint64_t>(start_word) + words) >
        2 * static_cast<uint64_t>(kind.flash_words))
        throw LineError("start_word", "a read beyond the " + std::string(kind.name) + "'s flash");
    if (module.flash.empty()) {
        module.flash.assign(2 * kind.flash_words, 0xFF);
        module.known.assign(2 * kind.flash_words, false);
    }
    const size_t first = 2 * static_cast<size_t>(start_word);
    const auto agrees_at = [&](size_t i) {
        return !module.known[first + i] || module.flash[first + i] == bytes[i];
    };
    bool agrees = !module.changed;
    for (size_t i = 0; agrees && i < bytes.size(); ++i) agrees = agrees_at(i);
    if (agrees) {
        std::copy(bytes.begin(), bytes.end(), module.flash.begin() + static_cast<long>(first));
        std::fill_n(module.known.begin() + static_cast<long>(first), bytes.size(), true);
        return;
    }
    if (!module.changed && !module.failed_erase) {
        size_t at = 0;
        while (agrees_at(at)) ++at;
        throw LineError("data", "the module was read at byte " + std::to_string(first + at) +
                                    " with contradicting bytes");
    }
    // The last request counted is this read's last chunk; the data answers its first.
    const uint32_t chunks = words == 0 ? 1 : requests_for(words, READ_CHUNK_WORDS);
    const uint32_t request = module.requests["read"] - chunks + 1;
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        const size_t from = static_cast<size_t>(chunk) * 2 * READ_CHUNK_WORDS;
        const size_t to = std::min(bytes.size(), from + 2 * static_cast<size_t>(READ_CHUNK_WORDS));
        module.script.push_back({"read", request + chunk, 0,
                                 std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                                      bytes.begin() + static_cast<long>(to))});
    }
}

// What the server serves for a module of the recording: its kind, its flash as read (up to
// its last byte that is not erased; made whole when the module is served) and its recorded
// failures and read-backs. A module of no known kind has neither flash nor failures: the
// server never opens one.
Module served_module(ReplayModule &module) {
    Module served;
    served.mid = module.mid;
    served.kind = kind_of(module.mid);
    if (served.kind == nullptr) return served;
    std::vector<uint8_t> flash = std::move(module.flash);
    while (!flash.empty() && flash.back() == 0xFF) flash.pop_back();
    flash.shrink_to_fit();
    served.flash = std::move(flash);
    served.flash_pending = true;
    served.faults.script.failures = std::move(module.script);
    served.faults.script.failures.shrink_to_fit();
    served.faults.script.sort();
    return served;
}

// A digest of what a module serves, to find alike modules without comparing every flash.
size_t digest_of(const Module &module) {
    size_t digest = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(module.flash.data()), module.flash.size()));
    const auto mix = [&digest](size_t value) {
        digest ^= value + 0x9e3779b97f4a7c15u + (digest << 6) + (digest >> 2);
    };
    mix(module.mid);
    for (const ScriptedFailure &failure : module.faults.script.failures) {
        mix(std::hash<std::string>()(failure.op));
        mix(failure.request);
        mix(static_cast<size_t>(failure.code));
        mix(failure.data.size());
    }
    return digest;
}

// Whether two modules made from a recording serve the same (they differ in nothing else).
bool same_module(const Module &a, const Module &b) {
    const auto same_failure = [](const ScriptedFailure &x, const ScriptedFailure &y) {
        return x.op == y.op && x.request == y.request && x.code == y.code && x.data == y.data;
    };
    const std::vector<ScriptedFailure> &x = a.faults.script.failures;
    const std::vector<ScriptedFailure> &y = b.faults.script.failures;
    return a.mid == b.mid && a.kind == b.kind && a.flash_pending == b.flash_pending &&
           a.flash == b.flash && std::equal(x.begin(), x.end(), y.begin(), y.end(), same_failure);
}

// The module kept for `module`: one made before that serves the same, or this one.
std::shared_ptr<const Module> kept_module(Replay &replay, Module module) {
    const size_t digest = digest_of(module);
    const auto [first, last] = replay.kept_modules.equal_range(digest);
    for (auto kept = first; kept != last; ++kept)
        if (same_module(*kept->second, module)) return kept->second;
    return replay.kept_modules.emplace(digest, std::make_shared<const Module>(std::move(module)))
        ->second;
}

// Makes the modules of an epoch that no call reaches any more into the crate's slots or its
// change, and lets the epoch go.
void make_epoch(Replay &replay, ReplayCrate &crate, std::list<ReplayEpoch>::iterator epoch) {
    SlotModules modules;
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
        if (epoch->mids[slot] != MID_EMPTY)
            modules.emplace_back(slot, kept_module(replay, served_module(epoch->modules[slot])));
    std::shared_ptr<const SlotModules> made =
        shared_slot_modules(std::move(modules), &replay.kept_slots);
    if (epoch->change < 0)
        crate.slots = std::move(made);
    else
        crate.changes[static_cast<size_t>(epoch->change)].modules = std::move(made);
    crate.epochs.erase(epoch);
}

// A module handle that is closed, or opened anew: an earlier epoch that no handle reaches
// any more is made.
void release(Replay &replay, const ModuleHandle &handle) {
    if (--handle.epoch->handles == 0 && std::next(handle.epoch) != handle.crate->epochs.end())
        make_epoch(replay, *handle.crate, handle.epoch);
}

// A module ID list: a new epoch of the crate when it differs from the one before.
void list_modules(Replay &replay, ReplayCrate &crate, const json &line) {
    const auto member = line.find("mids");
    if (member == line.end() || !member->is_array() || member->size() > SLOT_COUNT)
        throw LineError("mids", "not an array of at most 16 module IDs");
    uint16_t mids[SLOT_COUNT] = {};
    for (size_t slot = 0; slot < member->size(); ++slot)
        mids[slot] = static_cast<uint16_t>(
            number_value((*member)[slot], "mids[" + std::to_string(slot) + "]", 0xFFFF));
    const auto latest = std::prev(crate.epochs.end());
    if (crate.mids_known && std::equal(mids, mids + SLOT_COUNT, latest->mids)) return;
    ReplayEpoch *epoch = &*latest;
    if (crate.mids_known) {
        crate.changes.push_back({crate.requests["modules"], nullptr});
        crate.epochs.emplace_back();
        epoch = &crate.epochs.back();
        epoch->change = static_cast<int>(crate.changes.size() - 1);
        if (latest->handles == 0) make_epoch(replay, crate, latest);
    }
    crate.mids_known = true;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        epoch->mids[slot] = mids[slot];
        epoch->modules[slot].mid = mids[slot];
    }
}

void list_crates(Replay &replay, const json &line) {
    const auto member = line.find("crates");
    if (member == line.end() || !member->is_array() || member->size() > MAX_CRATES)
        throw LineError("crates", "not an array of at most 16 crate serials");
    std::vector<int> listed;
    for (size_t i = 0; i < member->size(); ++i) {
        const std::string field = "crates[" + std::to_string(i) + "]";
        if (!(*member)[i].is_string()) throw LineError(field, "no text");
        const std::string serial = unescape((*member)[i].get<std::string>(), field.c_str());
        if (serial.empty()) continue;
        if (serial.size() >= SERIAL_SIZE || serial.find('\0') != std::string::npos)
            throw LineError(field, "a crate serial has at most 15 bytes and no zero byte");
        const ReplayCrate *crate = &crate_seen(replay, serial, field.c_str());
        int index = 0;
        while (&replay.crates[static_cast<size_t>(index)] != crate) ++index;
        // The server names a crate once in a list.
        if (std::find(listed.begin(), listed.end(), index) != listed.end())
            throw LineError(field, "a crate listed twice");
        listed.push_back(index);
    }
    if (!replay.lists.empty() && *replay.lists.back().crates == listed) return;
    std::shared_ptr<const std::vector<int>> &kept = replay.kept_lists[listed];
    if (kept == nullptr) kept = std::make_shared<const std::vector<int>>(std::move(listed));
    replay.lists.push_back({replay.lists.empty() ? 1 : replay.requests["crate_list"], kept});
}

int rc_of(const json &line) {
    const auto member = line.find("rc");
    if (member == line.end()) throw LineError("rc", "missing");
    // The crate server's status is 16 bits wide: a code beyond cannot be answered.
    if (!member->is_number_integer() || member->get<int64_t>() < 0 ||
        member->get<int64_t>() > 0xFFFF)
        throw LineError("rc", member->dump() + " is no code from 0 to 65535");
    return static_cast<int>(member->get<int64_t>());
}

void replay_line(Replay &replay, const json &line) {
    const std::string function = text_of(line, "fn");
    if (function == "QBX_Init" || function == "QBX_Close" || function == "QBXAVR_Init" ||
        function == "QBX_GetErrorString" || function == "QBXAVR_GetErrorString")
        return;
    const int rc = rc_of(line);
    const auto pid = line.find("pid");
    if (pid == line.end() || !pid->is_number_integer()) throw LineError("pid", "not a number");
    const auto handle_member = line.find("handle");
    if (handle_member != line.end() && !handle_member->is_string())
        throw LineError("handle", "no text");
    const std::string handle = pid->dump() + "/" + line.value("handle", std::string());
    if (function == "QBX_OpenSvcControl") {
        count(replay.requests, replay.script, "service_open", 1, rc);
    } else if (function == "QBX_GetCrates") {
        count(replay.requests, replay.script, "crate_list", 1, rc);
        if (rc == 0) list_crates(replay, line);
    } else if (function == "QBX_OpenCrate") {
        const std::string serial = serial_of(line, "crate");
        ReplayCrate *crate =
            rc == 0 ? &crate_seen(replay, serial, "crate") : crate_named(replay, serial);
        if (crate == nullptr) return;  // not listed: the server says so by itself
        count(crate->requests, crate->script, "open", 1, rc);
        if (rc == 0) replay.crate_of_handle[handle] = crate;
    } else if (function == "QBX_GetCrateModules") {
        const auto found = replay.crate_of_handle.find(handle);
        if (found == replay.crate_of_handle.end())
            throw LineError("handle", "module IDs of a crate never opened");
        ReplayCrate &crate = *found->second;
        count(crate.requests, crate.script, "modules", 1, rc);
        if (rc == 0) list_modules(replay, crate, line);
    } else if (function == "QBXAVR_Open") {
        const char *crate_field = rc == 0 ? "reached" : "crate";
        const char *slot_field = rc == 0 ? "channel" : "slot";
        const std::string serial = serial_of(line, crate_field);
        const auto slot_member = line.find(slot_field);
        if (slot_member == line.end() || !slot_member->is_number_integer())
            throw LineError(slot_field, "not a whole number");
        const int64_t slot = slot_member->get<int64_t>();
        if (rc == 0 && (slot < 1 || slot > SLOT_COUNT))
            throw LineError(slot_field, "a slot from 1 to 16");
        ReplayCrate *crate =
            rc == 0 ? &crate_seen(replay, serial, crate_field) : crate_named(replay, serial);
        if (crate == nullptr || slot < 1 || slot > SLOT_COUNT) return;
        const auto epoch = std::prev(crate->epochs.end());
        ReplayModule &module = epoch->modules[slot - 1];
        count(module.requests, module.script, "open", 1, rc);
        if (rc != 0) return;
        const auto opened = replay.module_of_handle.find(handle);
        if (opened != replay.module_of_handle.end()) {
            const ModuleHandle before = opened->second;  // a handle opened anew, never closed
            replay.module_of_handle.erase(opened);
            release(replay, before);
        }
        ++epoch->handles;
        replay.module_of_handle[handle] = {crate, epoch, &module};
    } else {
        const bool module_call =
            function == "QBXAVR_ReadProgrammMemory" || function == "QBXAVR_ChipErase" ||
            function == "QBXAVR_WriteProgrammMemoryCb" || function == "QBXAVR_Close";
        if (!module_call) throw LineError("fn", "unknown function " + function);
        const auto found = replay.module_of_handle.find(handle);
        if (found == replay.module_of_handle.end())
            throw LineError("handle", "a call on a module never opened");
        ReplayModule &module = *found->second.module;
        if (function == "QBXAVR_ReadProgrammMemory") {
            const uint32_t words = number_of(line, "words");
            const uint32_t start_word = number_of(line, "start_word");
            const uint32_t chunks = words == 0 ? 1 : requests_for(words, READ_CHUNK_WORDS);
            count(module.requests, module.script, "read", rc != 0 ? 1 : chunks, rc);
            const ModuleKind *kind = kind_of(module.mid);
            if (rc == 0 && kind != nullptr) read_bytes(module, *kind, start_word, line);
        } else if (function == "QBXAVR_ChipErase") {
            count(module.requests, module.script, "erase", 1, rc);
            // A failed erase changed nothing that the server answers: later reads are the
            // module's own bytes (those that contradict earlier reads are answered as read).
            if (rc == 0)
                module.changed = true;
            else
                module.failed_erase = true;
        } else if (function == "QBXAVR_WriteProgrammMemoryCb") {
            const uint32_t words = number_of(line, "words");
            number_of(line, "start_word");
            const uint32_t blocks = requests_for(words, WRITE_BLOCK_WORDS);
            const uint32_t progress = number_of(line, "progress", blocks);
            count(module.requests, module.script, "write", rc != 0 ? progress + 1 : blocks, rc);
            module.changed = true;
        } else {
            count(module.requests, module.script, "close", 1, rc);
            const ModuleHandle closed = found->second;
            replay.module_of_handle.erase(found);
            release(replay, closed);
        }
    }
}

// Reads the recording line by line within the bounds, never waiting on a FIFO or reading a
// device without end. Calls `line` with each line and its number; a false from it stops.
template <typename Line>
bool read_lines(const std::string &path, std::string *error, Line line) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_RECORDING_BYTES) {
        *error =
            path + (S_ISREG(st.st_mode) ? " is larger than " + std::to_string(MAX_RECORDING_BYTES) +
                                              " bytes, the most a recording may hold"
                                        : " is not a regular file");
        close(fd);
        return false;
    }
    std::string pending;
    std::vector<char> buffer(64 * 1024);
    uint64_t total = 0;
    int number = 0;
    bool ok = true;
    for (bool end = false; ok && !end;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            ok = false;
            break;
        }
        end = n == 0;
        total += static_cast<uint64_t>(n);
        pending.append(buffer.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t newline; ok && (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1)
            ok = line(pending.substr(start, newline + 1 - start), ++number);
        pending.erase(0, start);
        if (ok && end && !pending.empty()) ok = line(pending, ++number);  // no newline: cut
        if (ok && (pending.size() > MAX_LINE_BYTES || total > MAX_RECORDING_BYTES)) {
            *error =
                path + " line " + std::to_string(number + 1) +
                (total > MAX_RECORDING_BYTES
                     ? ": the file grew beyond " + std::to_string(MAX_RECORDING_BYTES) + " bytes"
                     : ": longer than " + std::to_string(MAX_LINE_BYTES) +
                           " bytes, the most a recorded call takes");
            ok = false;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

bool replay_crate_system(const std::string &path, CrateSystem *system, std::string *error) {
    Replay replay;
    int lines = 0;
    const bool read = read_lines(path, error, [&](const std::string &text, int number) {
        lines = number;
        try {
            std::string refusal;
            const json parsed = parse_bounded_json<json>(text, &refusal);
            if (parsed.is_discarded() && !json_nesting_problem(text).empty())
                throw LineError("", refusal);
            if (text.back() != '\n' || !parsed.is_object())
                throw LineError("", "not a whole JSON line (a truncated recording?)");
            replay_line(replay, parsed);
        } catch (const std::exception &e) {
            *error = path + " line " + std::to_string(number) + ": " + e.what();
            return false;
        }
        return true;
    });
    if (!read) return false;
    if (lines == 0) {
        *error = path + ": no call was recorded (an empty recording)";
        return false;
    }
    for (ReplayCrate &crate : replay.crates)
        while (!crate.epochs.empty()) make_epoch(replay, crate, crate.epochs.begin());
    for (ReplayCrate &recorded : replay.crates) {
        Crate crate;
        crate.serial = recorded.serial;
        crate.script.failures = std::move(recorded.script);
        crate.script.sort();
        for (const auto &[slot, module] : *recorded.slots) {
            crate.slots[slot] = *module;
            complete_flash(crate.slots[slot]);
        }
        crate.changes = std::move(recorded.changes);
        system->crates.push_back(std::move(crate));
    }
    // The lists as recorded, unless the one list names every crate in their order.
    bool plain = replay.lists.size() == 1 && replay.lists[0].crates->size() == replay.crates.size();
    for (size_t i = 0; plain && i < replay.crates.size(); ++i)
        plain = (*replay.lists[0].crates)[i] == static_cast<int>(i);
    if (!plain) system->crate_lists = std::move(replay.lists);
    system->script.failures = std::move(replay.script);
    system->script.sort();
    return true;
}
