#include "server/crate_model.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "fwimage/firmware_image.h"
#include "update/bounded_json.h"
#include "update/durable_file.h"

using nlohmann::json;

namespace {

// `text` without white space around it ("QBX72\r\n" is QBX72).
std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A slow module, never one that fails for slowness: the stand-in libraries give a request 5 s
// in all, and a block's reply comes after its delay and after the block is kept (its state
// file written and synced, which a busy disk takes long over). At 4990 ms the first block
// timed out on an idle machine; a second is left for the rest.
constexpr uint32_t MAX_WRITE_DELAY_MS = 4000;

// Far beyond 16 crates of 16 slots, and room for a million scripted failures.
constexpr size_t MAX_CONFIG_BYTES = 64 * 1024 * 1024;

// A mistake in the configuration: where (a JSON path) and what.
struct ConfigError : std::runtime_error {
    ConfigError(const std::string &path, const std::string &reason)
        : std::runtime_error(path + ": " + reason) {}
};

std::string member(const std::string &path, const std::string &key) {
    return path.empty() ? key : path + "." + key;
}

// Refuses every key of `object` that is not in `known`: a misspelled fault or field would
// otherwise start a server without what the user asked for.
void only_keys(const json &object, const std::string &path,
               std::initializer_list<const char *> known) {
    if (!object.is_object()) throw ConfigError(path.empty() ? "(top)" : path, "must be an object");
    for (const auto &item : object.items()) {
        bool found = false;
        for (const char *key : known) found = found || item.key() == key;
        if (found) continue;
        std::string list;
        for (const char *key : known) list += std::string(list.empty() ? "" : ", ") + key;
        throw ConfigError(member(path, item.key()), "unknown key (known: " + list + ")");
    }
}

// A whole number from `min` to `max`, as a JSON number or a text in decimal or 0x hex.
// Negative, fractional and over-long numbers are refused, never converted.
uint32_t whole_number(const json &value, const std::string &path, uint32_t min, uint32_t max) {
    // Made only for a refusal: a configuration may hold a million numbers.
    auto range = [&] {
        std::string text = "must be a whole number from " + std::to_string(min);
        return text + " to " + std::to_string(max);
    };
    uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of(allowed) != std::string::npos)
            throw ConfigError(path, range() + ", not \"" + text + "\"");
        number = std::stoull(digits, nullptr, hex ? 16 : 10);
    } else {
        throw ConfigError(path, range());
    }
    if (number < min || number > max) throw ConfigError(path, range());
    return static_cast<uint32_t>(number);
}

std::string text(const json &value, const std::string &path) {
    if (!value.is_string()) throw ConfigError(path, "must be a text");
    return value.get<std::string>();
}

// An injected code travels in a 16-bit status field and 0 means success.
int code(const json &faults, const std::string &path, const char *name) {
    if (!faults.contains(name)) return 0;
    return static_cast<int>(whole_number(faults.at(name), member(path, name), 0, 0xFFFF));
}

std::vector<uint8_t> bytes_of(const json &value, const std::string &path) {
    if (value.is_string()) return text_bytes(value.get<std::string>());
    if (!value.is_array()) throw ConfigError(path, "must be a text or an array of byte values");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < value.size(); ++i)
        bytes.push_back(static_cast<uint8_t>(
            whole_number(value[i], path + "[" + std::to_string(i) + "]", 0, 255)));
    return bytes;
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A firmware file's bytes: a regular file only (a FIFO or a device could block or never
// end), read up to one byte more than the flash, so that a file too large shows.
std::vector<uint8_t> read_firmware(const std::string &path, const std::string &json_path,
                                   uint32_t flash_bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ConfigError(json_path, "cannot read " + path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw ConfigError(json_path, path + " is not a regular file");
    }
    std::vector<uint8_t> bytes(flash_bytes + 1);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > flash_bytes)
        throw ConfigError(json_path, path + " is larger than the flash (" +
                                         std::to_string(flash_bytes) + " bytes)");
    bytes.resize(got);
    return bytes;
}

// The bytes of a base64 text; refused when it is none.
std::vector<uint8_t> base64_bytes(const json &value, const std::string &path) {
    const std::string encoded = text(value, path);
    std::vector<uint8_t> bytes(encoded.size() / 4 * 3 + 3);
    const int n =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(encoded.data()),
                        static_cast<int>(encoded.size()));
    if (n < 0 || encoded.size() % 4 != 0) throw ConfigError(path, "is not base64");
    size_t length = static_cast<size_t>(n);
    for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i)
        --length;  // the padding decodes to zero bytes that are no data
    bytes.resize(length);
    return bytes;
}

// The module's flash as its configuration gives it: into module->flash the given bytes from
// the flash's start (the rest erased), or into module->image the image to build. With
// `deferred` (a module waiting in a change) nothing more is made; complete_flash makes the
// whole flash when the change is made.
void initial_flash(const ModuleKind &kind, const json &slot, const std::string &path,
                   const std::string &base_dir, bool deferred, Module *module) {
    const uint32_t flash_bytes = 2 * kind.flash_words;
    std::vector<uint8_t> flash;
    if (slot.contains("firmware") + slot.contains("image") + slot.contains("flash") > 1)
        throw ConfigError(path, "give one of \"firmware\", \"image\" and \"flash\"");
    if (slot.contains("flash")) {
        // The flash's bytes from its start in base64 (a replay's recorded reads); bytes
        // beyond them erased.
        const std::string json_path = member(path, "flash");
        flash = base64_bytes(slot.at("flash"), json_path);
        if (flash.size() > flash_bytes)
            throw ConfigError(
                json_path, "is larger than the flash (" + std::to_string(flash_bytes) + " bytes)");
    } else if (slot.contains("firmware")) {
        const std::string json_path = member(path, "firmware");
        std::string file = text(slot.at("firmware"), json_path);
        if (file.empty() || file[0] != '/') file = base_dir + "/" + file;
        flash = read_firmware(file, json_path, flash_bytes);
    } else if (slot.contains("image")) {
        const std::string image_path = member(path, "image");
        const json &image = slot.at("image");
        only_keys(image, image_path,
                  {"serial", "keep", "preserved", "version", "date", "seed", "bad_crc"});
        ImageSpec image_spec;
        image_spec.kind = &kind;
        if (image.contains("serial"))
            image_spec.serial = text(image.at("serial"), member(image_path, "serial"));
        if (image.contains("date"))
            image_spec.date = text(image.at("date"), member(image_path, "date"));
        if (image.contains("version")) {
            const json &version = image.at("version");
            if (!version.is_array())
                throw ConfigError(member(image_path, "version"), "must be an array of numbers");
            image_spec.version = bytes_of(version, member(image_path, "version"));
        }
        if (image.contains("keep"))
            image_spec.keep = bytes_of(image.at("keep"), member(image_path, "keep"));
        if (image.contains("preserved"))
            image_spec.preserved = bytes_of(image.at("preserved"), member(image_path, "preserved"));
        if (image.contains("bad_crc")) {
            if (!image.at("bad_crc").is_boolean())
                throw ConfigError(member(image_path, "bad_crc"), "must be true or false");
            image_spec.valid_crc = !image.at("bad_crc").get<bool>();
        }
        image_spec.pattern_seed = 7;
        if (image.contains("seed"))
            image_spec.pattern_seed = static_cast<uint8_t>(
                whole_number(image.at("seed"), member(image_path, "seed"), 0, 255));
        const std::string problem = image_spec_problem(image_spec, image.contains("date"));
        if (!problem.empty()) throw ConfigError(image_path, problem);
        module->image = std::move(image_spec);
    }
    // Bytes at the end that an erase leaves cost nothing until the flash is made whole.
    while (!flash.empty() && flash.back() == 0xFF) flash.pop_back();
    flash.shrink_to_fit();
    module->flash = std::move(flash);
    module->flash_pending = true;
    if (!deferred) complete_flash(*module);
}

// A "script" of once-only failures: [{"op": OP, "request": N, "code": C}, ...].
void load_script(const json &faults, const std::string &faults_path,
                 std::initializer_list<const char *> ops, FailureScript *script) {
    if (!faults.contains("script")) return;
    const std::string path = member(faults_path, "script");
    const json &items = faults.at("script");
    if (!items.is_array()) throw ConfigError(path, "must be an array");
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string item = path + "[" + std::to_string(i) + "]";
        only_keys(items[i], item, {"op", "request", "code", "data"});
        if (!items[i].contains("op") || !items[i].contains("request") ||
            items[i].contains("code") == items[i].contains("data"))
            throw ConfigError(item, "needs \"op\", \"request\" and either \"code\" or \"data\"");
        const std::string op = text(items[i].at("op"), member(item, "op"));
        bool known = false;
        for (const char *name : ops) known = known || op == name;
        if (!known) {
            std::string names;
            for (const char *name : ops) names += std::string(names.empty() ? "" : ", ") + name;
            std::string message = "unknown op ";
            message += op;
            message += " (ops: " + names + ")";
            throw ConfigError(member(item, "op"), message);
        }
        const uint32_t request =
            whole_number(items[i].at("request"), member(item, "request"), 1, 0xFFFFFFFFu);
        std::vector<uint8_t> data;
        if (items[i].contains("data")) {
            if (op != "read") throw ConfigError(member(item, "data"), "only a read answers data");
            data = base64_bytes(items[i].at("data"), member(item, "data"));
        }
        script->failures.push_back({op, request, code(items[i], item, "code"), std::move(data)});
    }
    script->sort();
}

void load_faults(const json &slot, const std::string &path, Module *module) {
    if (!slot.contains("faults")) return;
    const std::string faults_path = member(path, "faults");
    const json &faults = slot.at("faults");
    only_keys(faults, faults_path,
              {"open", "read_info", "read_save", "erase", "write", "write_after_words", "read_back",
               "close", "stuck", "write_delay_ms", "script"});
    load_script(faults, faults_path, {"open", "read", "erase", "write", "close"},
                &module->faults.script);
    const uint32_t flash_words = module->kind != nullptr ? module->kind->flash_words : 0;
    ModuleFaults &f = module->faults;
    f.open = code(faults, faults_path, "open");
    f.read_info = code(faults, faults_path, "read_info");
    f.read_save = code(faults, faults_path, "read_save");
    f.erase = code(faults, faults_path, "erase");
    f.write = code(faults, faults_path, "write");
    if (faults.contains("write_after_words"))
        f.write_after_words =
            whole_number(faults.at("write_after_words"), member(faults_path, "write_after_words"),
                         0, flash_words);
    f.read_back = code(faults, faults_path, "read_back");
    f.close = code(faults, faults_path, "close");
    if (faults.contains("write_delay_ms"))
        f.write_delay_ms = static_cast<int>(whole_number(faults.at("write_delay_ms"),
                                                         member(faults_path, "write_delay_ms"), 0,
                                                         MAX_WRITE_DELAY_MS));
    if (!faults.contains("stuck")) return;
    const json &stuck = faults.at("stuck");
    const std::string stuck_path = member(faults_path, "stuck");
    if (!stuck.is_array()) throw ConfigError(stuck_path, "must be an array");
    for (size_t i = 0; i < stuck.size(); ++i) {
        const std::string item = stuck_path + "[" + std::to_string(i) + "]";
        only_keys(stuck[i], item, {"addr", "value"});
        if (!stuck[i].contains("addr") || !stuck[i].contains("value"))
            throw ConfigError(item, "needs \"addr\" and \"value\"");
        if (flash_words == 0) throw ConfigError(item, "the module has no flash");
        f.stuck.emplace_back(
            whole_number(stuck[i].at("addr"), member(item, "addr"), 0, 2 * flash_words - 1),
            static_cast<uint8_t>(
                whole_number(stuck[i].at("value"), member(item, "value"), 0, 255)));
    }
}

void load_module(const json &slot, const std::string &path, const std::string &base_dir,
                 bool deferred, Module *module) {
    if (slot.is_string()) {
        if (slot.get<std::string>() != "unidentified")
            throw ConfigError(path, "a text slot must be \"unidentified\"");
        module->mid = MID_UNKNOWN;
        return;
    }
    only_keys(slot, path, {"kind", "mid", "firmware", "image", "flash", "faults"});
    if (slot.contains("kind") == slot.contains("mid"))
        throw ConfigError(path, "give either \"kind\" or \"mid\"");
    if (slot.contains("kind")) {
        const std::string name = text(slot.at("kind"), member(path, "kind"));
        module->kind = find_module_kind(name);
        if (module->kind == nullptr) {
            std::string kinds;
            for (const ModuleKind &kind : module_kinds)
                kinds += std::string(kinds.empty() ? "" : ", ") + kind.name;
            throw ConfigError(member(path, "kind"),
                              "unknown kind " + name + " (kinds: " + kinds + ")");
        }
        module->mid = static_cast<uint16_t>(module->kind->mid);
    } else {
        // 0 is an empty slot and 0xFFFF an unidentified module: neither is a module ID.
        module->mid =
            static_cast<uint16_t>(whole_number(slot.at("mid"), member(path, "mid"), 1, 0xFFFE));
        for (const ModuleKind &kind : module_kinds)
            if (static_cast<uint16_t>(kind.mid) == module->mid) module->kind = &kind;
    }
    if (module->kind != nullptr)
        initial_flash(*module->kind, slot, path, base_dir, deferred, module);
    else if (slot.contains("firmware") || slot.contains("image"))
        throw ConfigError(path, "a module ID of no known kind has no flash to fill");
    load_faults(slot, path, module);
}

// A slot key is a plain slot number: "01", " 2" or "1abc" would name a slot ambiguously.
int slot_of_key(const std::string &key, const std::string &path) {
    const bool plain = !key.empty() && key.size() <= 2 && key[0] >= '1' && key[0] <= '9' &&
                       (key.size() == 1 || (key[1] >= '0' && key[1] <= '9'));
    const int slot = plain ? std::stoi(key) : 0;
    if (slot < 1 || slot > SLOT_COUNT)
        throw ConfigError(path,
                          "a slot key is a number from 1 to 16 without leading zeros or blanks");
    return slot;
}

// A serial given as "serial_bytes": every byte that is no printable ASCII (a Latin-1 letter
// from a lab) as %HH, and '%' itself as %25.
std::string unescaped_serial(const std::string &escaped, const std::string &path) {
    std::string bytes;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            bytes += escaped[i];
            continue;
        }
        const std::string digits = escaped.substr(i + 1, 2);
        if (digits.size() != 2 || !isxdigit(static_cast<unsigned char>(digits[0])) ||
            !isxdigit(static_cast<unsigned char>(digits[1])))
            throw ConfigError(path, "'%' must start an escape %HH of two hex digits");
        bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
        i += 2;
    }
    return bytes;
}

// The 16 slots of an object of slots ("1" to "16").
void load_slots(const json &slots, const std::string &slots_path, const std::string &base_dir,
                bool deferred, Module *modules) {
    if (!slots.is_object()) throw ConfigError(slots_path, "must be an object");
    for (const auto &item : slots.items()) {
        const std::string slot_path = slots_path + ".\"" + item.key() + "\"";
        const int slot = slot_of_key(item.key(), slot_path);
        load_module(item.value(), slot_path, base_dir, deferred, &modules[slot - 1]);
    }
}

void load_crate(const json &entry, const std::string &path, const std::string &base_dir,
                CrateSystem *system) {
    only_keys(entry, path, {"serial", "serial_bytes", "faults", "slots", "changes"});
    if (entry.contains("serial") == entry.contains("serial_bytes"))
        throw ConfigError(path, "needs a \"serial\" (or its \"serial_bytes\")");
    Crate crate;
    const char *serial_key = entry.contains("serial") ? "serial" : "serial_bytes";
    crate.serial = text(entry.at(serial_key), member(path, serial_key));
    if (entry.contains("serial_bytes"))
        crate.serial = unescaped_serial(crate.serial, member(path, serial_key));
    if (crate.serial.empty() || crate.serial.size() >= SERIAL_SIZE ||
        crate.serial.find('\0') != std::string::npos)
        throw ConfigError(member(path, serial_key), "must have 1 to 15 characters");
    for (const Crate &other : system->crates)
        if (other.serial == crate.serial)
            throw ConfigError(member(path, serial_key), "another crate has serial " + crate.serial);
    if (entry.contains("faults")) {
        const std::string faults_path = member(path, "faults");
        only_keys(entry.at("faults"), faults_path, {"open", "module_list", "script"});
        load_script(entry.at("faults"), faults_path, {"open", "modules"}, &crate.script);
        crate.open_fault = code(entry.at("faults"), faults_path, "open");
        crate.modules_fault = code(entry.at("faults"), faults_path, "module_list");
    }
    if (entry.contains("slots"))
        load_slots(entry.at("slots"), member(path, "slots"), base_dir, false, crate.slots);
    if (entry.contains("changes")) {
        // [{"from_request": N, "slots": {...}}, ...]: from the Nth module ID request on the
        // crate holds these modules instead (slots not given are empty).
        const std::string changes_path = member(path, "changes");
        const json &changes = entry.at("changes");
        if (!changes.is_array()) throw ConfigError(changes_path, "must be an array");
        uint32_t previous = 1;
        std::map<std::string, std::shared_ptr<const Module>> known;  // by the slot's JSON
        SlotModulesPool lists;
        for (size_t i = 0; i < changes.size(); ++i) {
            const std::string item = changes_path + "[" + std::to_string(i) + "]";
            only_keys(changes[i], item, {"from_request", "slots"});
            if (!changes[i].contains("from_request"))
                throw ConfigError(item, "needs \"from_request\"");
            SlotsChange change;
            change.from_request = whole_number(changes[i].at("from_request"),
                                               member(item, "from_request"), 2, 0xFFFFFFFFu);
            if (change.from_request <= previous)
                throw ConfigError(member(item, "from_request"),
                                  "must be larger than the one before (and than 1)");
            previous = change.from_request;
            SlotModules modules;
            if (changes[i].contains("slots")) {
                const json &slots = changes[i].at("slots");
                const std::string slots_path = member(item, "slots");
                if (!slots.is_object()) throw ConfigError(slots_path, "must be an object");
                for (const auto &given : slots.items()) {
                    const std::string slot_path = slots_path + ".\"" + given.key() + "\"";
                    const int slot = slot_of_key(given.key(), slot_path);
                    std::shared_ptr<const Module> &module = known[given.value().dump()];
                    if (module == nullptr) {
                        auto loaded = std::make_shared<Module>();
                        load_module(given.value(), slot_path, base_dir, true, loaded.get());
                        module = std::move(loaded);
                    }
                    modules.emplace_back(slot - 1, module);
                }
            }
            change.modules = shared_slot_modules(std::move(modules), &lists);
            crate.changes.push_back(std::move(change));
        }
    }
    system->crates.push_back(std::move(crate));
}

// [{"from_request": N, "crates": [index, ...]}, ...]: from the Nth crate list request on,
// the list names these crates (indexes into "crates") in this order.
void load_crate_lists(const json &lists, CrateSystem *system) {
    if (!lists.is_array()) throw ConfigError("crate_lists", "must be an array");
    uint32_t previous = 0;
    std::map<std::vector<int>, std::shared_ptr<const std::vector<int>>> kept;
    for (size_t i = 0; i < lists.size(); ++i) {
        const std::string item = "crate_lists[" + std::to_string(i) + "]";
        only_keys(lists[i], item, {"from_request", "crates"});
        if (!lists[i].contains("from_request") || !lists[i].contains("crates"))
            throw ConfigError(item, "needs \"from_request\" and \"crates\"");
        const uint32_t from_request =
            whole_number(lists[i].at("from_request"), member(item, "from_request"), 1, 0xFFFFFFFFu);
        if (from_request <= previous)
            throw ConfigError(member(item, "from_request"), "must be larger than the one before");
        previous = from_request;
        std::vector<int> listed;
        const json &crates = lists[i].at("crates");
        const std::string crates_path = member(item, "crates");
        if (!crates.is_array() || crates.size() > MAX_CRATES)
            throw ConfigError(crates_path, "must be an array of at most 16 crate indexes");
        for (size_t k = 0; k < crates.size(); ++k) {
            const std::string index_path = crates_path + "[" + std::to_string(k) + "]";
            if (system->crates.empty()) throw ConfigError(index_path, "there are no crates");
            const int index = static_cast<int>(whole_number(
                crates[k], index_path, 0, static_cast<uint32_t>(system->crates.size() - 1)));
            if (std::find(listed.begin(), listed.end(), index) != listed.end())
                throw ConfigError(index_path, "a crate listed twice");
            listed.push_back(index);
        }
        std::shared_ptr<const std::vector<int>> &shared = kept[listed];
        if (shared == nullptr) shared = std::make_shared<const std::vector<int>>(std::move(listed));
        system->crate_lists.push_back({from_request, shared});
    }
}

// Crate serials may hold any byte but a zero; a file name keeps only the plain ones.
bool file_name_byte(unsigned char c) { return isalnum(c) || c == '-' || c == '_'; }

std::string file_name_part(const std::string &serial) {
    return percent_escaped(serial, file_name_byte);
}

// Reads a regular file of at most `limit` bytes whole, never waiting on a FIFO or reading a
// device without end. Returns false with *error saying why (the path in it).
bool read_regular_file(const std::string &path, size_t limit, std::string *text,
                       std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a regular file";
        close(fd);
        return false;
    }
    // Grown as it is read: room for the limit up front would cost its size at every start.
    text->clear();
    char chunk[64 * 1024];
    size_t got = 0;
    while (got <= limit) {
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, limit + 1 - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(chunk, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > limit) {
        *error = path + " is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    text->resize(got);
    return true;
}

// Locks the state folder for this server: an exclusive lock on STATE_LOCK_NAME in it, held
// until the server ends (two servers on one folder would each serve their own flash and lose
// the other's changes on restart). The lock is a record lock, so that the kernel tells the
// holder's PID and the file stays empty: nothing in it goes stale or differs between runs.
// Returns the lock file's descriptor, or -1 with *error naming the folder and that PID.
int lock_state_dir(const std::string &dir, std::string *error) {
    const std::string path = dir + "/" + STATE_LOCK_NAME;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot lock the state directory " + dir + ": " + path +
                 (fd < 0 ? std::string(": ") + strerror(errno) : " is not a regular file");
        if (fd >= 0) close(fd);
        return -1;
    }
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &whole) == 0) return fd;
    const int failure = errno;
    struct flock holder = whole;
    const bool known =
        fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0;
    close(fd);
    if (failure != EAGAIN && failure != EACCES) {
        *error = "cannot lock the state directory " + dir + ": " + strerror(failure);
        return -1;
    }
    *error = "the state directory " + dir + " is in use by another qbxd-sim (PID " +
             (known ? std::to_string(holder.l_pid) : std::string("unknown")) +
             "): stop that server, or give this one a state directory of its own";
    return -1;
}

// Finds the first duplicate key in one pass over the text (a set of keys per open object),
// before the document is built: the last one would otherwise win without a word. Its JSON
// path is made only for the duplicate, so that the pass stays linear in the text.
struct DuplicateKeys : nlohmann::json_sax<json> {
    struct Level {
        bool array;
        size_t index;
        std::set<std::string> keys;
        std::string key;
    };
    std::vector<Level> levels;
    std::string first;  // the JSON path of the first duplicate
    std::string syntax_error;

    std::string path() const {
        std::string text;
        for (size_t i = 0; i + 1 < levels.size(); ++i) {
            const Level &level = levels[i];
            if (level.array)
                text += "[" + std::to_string(level.index) + "]";
            else
                text = member(text, level.key);
        }
        return text;
    }
    // Counts an element of the enclosing array once it has ended.
    bool element_done() {
        if (!levels.empty() && levels.back().array) ++levels.back().index;
        return true;
    }
    bool open(bool array) {
        levels.push_back({array, 0, {}, ""});
        return true;
    }
    bool close() {
        levels.pop_back();
        return element_done();
    }
    bool null() override { return element_done(); }
    bool boolean(bool) override { return element_done(); }
    bool number_integer(number_integer_t) override { return element_done(); }
    bool number_unsigned(number_unsigned_t) override { return element_done(); }
    bool number_float(number_float_t, const string_t &) override { return element_done(); }
    bool string(string_t &) override { return element_done(); }
    bool binary(binary_t &) override { return element_done(); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &key) override {
        Level &level = levels.back();
        if (!level.keys.insert(key).second && first.empty()) {
            level.key = key;
            first = member(path(), key);
            return false;  // the first is all that is told
        }
        level.key = key;
        return true;
    }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &e) override {
        syntax_error = e.what();
        return false;
    }
};
}  // namespace

std::string percent_escaped(const std::string &text, bool (*plain)(unsigned char)) {
    std::string out;
    for (unsigned char c : text) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::shared_ptr<const SlotModules> shared_slot_modules(SlotModules modules, SlotModulesPool *pool) {
    std::vector<std::pair<int, const Module *>> key;
    for (const auto &[slot, module] : modules) key.emplace_back(slot, module.get());
    std::shared_ptr<const SlotModules> &shared = (*pool)[std::move(key)];
    if (shared == nullptr) {
        modules.shrink_to_fit();
        shared = std::make_shared<const SlotModules>(std::move(modules));
    }
    return shared;
}

void complete_flash(Module &module) {
    if (!module.flash_pending) return;
    module.flash_pending = false;
    if (module.image) {
        module.flash = build_firmware_image(*module.image);
        module.image.reset();
    }
    module.flash.resize(2 * module.kind->flash_words, 0xFF);
}

bool load_crate_system(const std::string &path, CrateSystem *system, std::string *error) {
    std::string text;
    if (!read_regular_file(path, MAX_CONFIG_BYTES, &text, error)) return false;
    return load_crate_system_text(text, path, directory_of(path), system, error);
}

bool load_crate_system_text(const std::string &text, const std::string &path,
                            const std::string &base_dir, CrateSystem *system, std::string *error) {
    try {
        const std::string nesting = json_nesting_problem(text);
        if (!nesting.empty()) throw std::runtime_error(path + " is refused: " + nesting);
        DuplicateKeys duplicates;
        json::sax_parse(text, &duplicates);
        if (!duplicates.syntax_error.empty())
            throw std::runtime_error(path + " is not JSON: " + duplicates.syntax_error);
        if (!duplicates.first.empty()) throw ConfigError(duplicates.first, "duplicate key");
        const json config = json::parse(text);
        only_keys(config, "", {"faults", "crates", "crate_lists"});
        if (config.contains("faults")) {
            only_keys(config.at("faults"), "faults", {"service_open", "crate_list", "script"});
            load_script(config.at("faults"), "faults", {"service_open", "crate_list"},
                        &system->script);
            system->service_fault = code(config.at("faults"), "faults", "service_open");
            system->crate_list_fault = code(config.at("faults"), "faults", "crate_list");
        }
        if (!config.contains("crates") || !config.at("crates").is_array())
            throw ConfigError("crates", "needs an array of crates");
        const json &crates = config.at("crates");
        if (crates.size() > MAX_CRATES) throw ConfigError("crates", "at most 16 crates");
        for (size_t i = 0; i < crates.size(); ++i)
            load_crate(crates[i], "crates[" + std::to_string(i) + "]", base_dir, system);
        if (config.contains("crate_lists")) load_crate_lists(config.at("crate_lists"), system);
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
    return true;
}

bool attach_state_dir(const std::string &dir, bool reset, CrateSystem *system, std::string *error) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make the state directory " + dir + ": " + strerror(errno);
        return false;
    }
    system->state_lock = lock_state_dir(dir, error);
    if (system->state_lock < 0) return false;
    const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        remove_stale_temporaries(folder);  // of a server that was killed while writing
        close(folder);
    }
    system->state_dir = dir;
    for (Crate &crate : system->crates) {
        for (int slot = 0; slot < SLOT_COUNT; ++slot) {
            Module &module = crate.slots[slot];
            if (module.flash.empty()) continue;
            module.state_file = dir + "/" + file_name_part(crate.serial) + "-" +
                                std::to_string(slot + 1) + ".flash";
            const std::string kind_file = module.state_file + ".kind";
            struct stat st;
            if (lstat(module.state_file.c_str(), &st) == 0) {
                // A state file is read only with the kind that was written before it.
                std::string kept_kind, kind_error, kept, state_error;
                const bool kind_read = read_regular_file(kind_file, 64, &kept_kind, &kind_error);
                kept_kind = trimmed(kept_kind);
                const bool state_read =
                    read_regular_file(module.state_file, module.flash.size(), &kept, &state_error);
                if (kind_read && state_read && kept_kind == module.kind->name &&
                    kept.size() == module.flash.size()) {
                    module.flash.assign(kept.begin(), kept.end());
                    continue;
                }
                std::string what;
                if (!kind_read)
                    what = module.state_file + " has no readable kind (" + kind_error + ")";
                else if (!state_read)
                    what = state_error;
                else
                    what = module.state_file + " holds a " + kept_kind + " flash of " +
                           std::to_string(kept.size()) + " bytes";
                what += ", but slot " + std::to_string(slot + 1) + " of crate " + crate.serial +
                        " is a " + module.kind->name + " of " +
                        std::to_string(module.flash.size()) + " bytes";
                if (!reset) {
                    *error = what + ": remove the file, or start with --reset-state to replace it";
                    return false;
                }
                fprintf(stderr, "qbxd-sim: %s: replaced by the configured flash\n", what.c_str());
            }
            // The kind first: a state file never exists without it.
            const std::string kind_name = std::string(module.kind->name) + "\n";
            if (!persist_flash(kind_file,
                               std::vector<uint8_t>(kind_name.begin(), kind_name.end())) ||
                !persist_flash(module.state_file, module.flash)) {
                *error = "cannot write " + module.state_file + ": " + strerror(errno);
                return false;
            }
        }
    }
    return true;
}

bool persist_flash(const std::string &state_file, const std::vector<uint8_t> &flash) {
    // A temporary name of its own each time, made with O_EXCL and O_NOFOLLOW, so that nothing
    // planted in the folder is followed or overwritten; the folder is synced after the rename.
    const size_t slash = state_file.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : state_file.substr(0, slash);
    const std::string name = slash == std::string::npos ? state_file : state_file.substr(slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = write_file_durably(dir, name.c_str(), flash.data(),
                                       static_cast<uint32_t>(flash.size()), true) == 0;
    const int saved = errno;
    close(dir);
    errno = saved;
    return ok;
}
