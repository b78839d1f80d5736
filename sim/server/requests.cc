/*
 * Serves the simulated crate server's requests against a CrateSystem, one connection at a time.
 * serve_request checks the operation and handles close in every role. Otherwise it dispatches on
 * the connection's role, either to one of the three opening requests or to serve_service,
 * serve_crate or serve_module. A connection gains its role through a successful open, and a module
 * role marks its slot busy until end_connection clears it. After its own checks, each handler
 * consults the scripted failures and then the fixed fault of what it touches before doing the
 * work. Per-request counters on the system and on each crate choose which recorded crate list or
 * slot change applies.
 */
#include "server/requests.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "wire/wire.h"

namespace {

// The serial is taken up to the first NUL byte and is at most SERIAL_FIELD bytes, so a full
// 16-byte field with no terminator still reads whole. *serial is set even when no crate matches,
// which lets callers name the crate asked for. Returns the first matching index, or -1.
int find_crate(const CrateSystem &system, const unsigned char *serial_field, std::string *serial) {
    *serial =
        std::string(reinterpret_cast<const char *>(serial_field),
                    strnlen(reinterpret_cast<const char *>(serial_field), wire::SERIAL_FIELD));
    for (size_t i = 0; i < system.crates.size(); ++i)
        if (system.crates[i].serial == *serial) return static_cast<int>(i);
    return -1;
}

// The serial is padded with zero bytes to SERIAL_FIELD, so a 5-byte serial is followed by 11 zeros
// and every serial takes one fixed field.
void put_serial(std::vector<unsigned char> &reply, const std::string &serial) {
    reply.insert(reply.end(), serial.begin(), serial.end());
    reply.resize(reply.size() + wire::SERIAL_FIELD - serial.size(), 0);
}

int serve_service(CrateSystem &system, uint16_t op, uint32_t length,
                  std::vector<unsigned char> &reply) {
    if (op != wire::OP_GET_CRATES) return wire::E_WRONG_STATE;
    if (length != 0) return wire::E_PROTOCOL;
    // The counter advances before any scripted or fixed failure, so a failed request still uses up
    // its number.
    const uint32_t request = ++system.crate_list_requests;
    // A nonzero scripted code wins over the fixed fault, and either one leaves the reply without a
    // list.
    if (const int scripted = system.script.next("crate_list")) return scripted;
    if (system.crate_list_fault) return system.crate_list_fault;
    // The last list from this request or before; found without a scan, as a replay may hold
    // a list for every other request.
    const auto after =
        std::upper_bound(system.crate_lists.begin(), system.crate_lists.end(), request,
                         [](uint32_t wanted, const CrateListChange &change) {
                             // upper_bound needs crate_lists sorted by from_request and finds the
                             // first change that starts after this request. With changes from
                             // requests 1 and 3, request 2 lands on the one from 3, and std::prev
                             // gives the one from 1.
                             return wanted < change.from_request;
                         });
    // When upper_bound returns the first element, no change has started yet: for example request 1
    // with the first change from request 2. In that case every crate is listed in system order.
    if (after == system.crate_lists.begin())
        for (const Crate &crate : system.crates) put_serial(reply, crate.serial);
    else
        for (const int index : *std::prev(after)->crates)
            put_serial(reply, system.crates[index].serial);
    // Zero bytes fill the list to its fixed size, so unused serial fields read as empty.
    reply.resize(MAX_CRATES * SERIAL_SIZE, 0);
    return wire::E_OK;
}

int serve_crate(Crate &crate, uint16_t op, uint32_t length, std::vector<unsigned char> &reply) {
    if (op != wire::OP_CRATE_MODULES) return wire::E_WRONG_STATE;
    if (length != 0) return wire::E_PROTOCOL;
    // This is counted per crate and before any failure, as in serve_service.
    const uint32_t request = ++crate.module_list_requests;
    // The modules change hands here; an open module's connection keeps it busy. The change
    // is found without a scan, as a replay may hold one for every other request.
    const auto change = std::lower_bound(
        crate.changes.begin(), crate.changes.end(), request,
        [](const SlotsChange &given, uint32_t wanted) { return given.from_request < wanted; });
    // With changes sorted by from_request, lower_bound gives the first change at or after this
    // request. It applies only when it starts exactly here and still holds its modules, so a
    // change is installed once. Slots it does not name take a default-constructed Module.
    if (change != crate.changes.end() && change->from_request == request && change->modules) {
        Module incoming[SLOT_COUNT];
        for (const auto &[slot, module] : *change->modules) incoming[slot] = *module;
        change->modules.reset();  // the list, and a module no later change gives, let go
        for (int slot = 0; slot < SLOT_COUNT; ++slot) {
            // The module taken out is not kept: no later change brings it back.
            complete_flash(incoming[slot]);
            // The busy flag stays with the slot, not the module: an open module connection on this
            // slot keeps the new module busy until end_connection clears it.
            incoming[slot].busy = crate.slots[slot].busy;
            crate.slots[slot] = std::move(incoming[slot]);
        }
    }
    // The change is installed before the scripted or fixed failure, so a failed module list still
    // moves the modules.
    if (const int scripted = crate.script.next("modules")) return scripted;
    if (crate.modules_fault) return crate.modules_fault;
    // Each slot takes two bytes, its little-endian module ID, with slot 1 first.
    reply.resize(2 * SLOT_COUNT);
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
        wire::put_u16(&reply[2 * slot], crate.slots[slot].mid);
    return wire::E_OK;
}

int open_module(CrateSystem &system, Connection &connection, const unsigned char *payload,
                uint32_t length, std::vector<unsigned char> &reply, RequestNote &note) {
    // The payload is the 16-byte serial field followed by a u16 slot, 18 bytes in all. The slot is
    // read before the crate lookup so the note names it even when the crate is unknown.
    if (length != wire::SERIAL_FIELD + 2) return wire::E_PROTOCOL;
    note.slot = wire::get_u16(payload + wire::SERIAL_FIELD);
    const int index = find_crate(system, payload, &note.crate);
    if (index < 0) return wire::E_NO_CRATE;
    // Slots are numbered from 1 on the wire and stored from 0, so slot 1 is slots[0].
    if (note.slot < 1 || note.slot > SLOT_COUNT) return wire::E_NO_MODULE;
    Module &module = system.crates[index].slots[note.slot - 1];
    // A null kind marks an empty slot.
    if (module.kind == nullptr) return wire::E_NO_MODULE;
    // Only one connection may hold a module: the flag is set below and cleared by end_connection.
    if (module.busy) return wire::E_BUSY;
    if (const int scripted = module.faults.script.next("open")) return scripted;
    if (module.faults.open) return module.faults.open;
    module.busy = true;
    // The crate index and the 1-based slot recorded here are what serve_module and end_connection
    // index back with.
    connection = {Connection::MODULE, index, note.slot};
    put_serial(reply, note.crate);
    reply.resize(reply.size() + 2);
    // The slot number is echoed after the serial as the channel word.
    wire::put_u16(&reply[wire::SERIAL_FIELD], static_cast<uint16_t>(note.slot));
    return wire::E_OK;
}

// Start word and word count of a request, checked against the flash.
int flash_range(const Module &module, uint32_t start_word, uint32_t words) {
    // The end is computed in 64 bits so a start near 2^32 words cannot wrap. For a flash of 131072
    // bytes, start 65000 with 536 words ends exactly at 131072 and passes, while 537 words gives
    // E_RANGE.
    const uint64_t end = 2 * (static_cast<uint64_t>(start_word) + words);
    return end <= module.flash.size() ? wire::E_OK : wire::E_RANGE;
}

int serve_module(CrateSystem &system, Connection &connection, uint16_t op,
                 const unsigned char *payload, uint32_t length, std::vector<unsigned char> &reply,
                 RequestNote &note) {
    // The crate and slot were checked when the module was opened, so they index directly.
    Module &module = system.crates[connection.crate].slots[connection.slot - 1];
    const ModuleKind &kind = *module.kind;
    const ModuleFaults &faults = module.faults;
    switch (op) {
    case wire::OP_AVR_READ: {
        if (length != 8) return wire::E_PROTOCOL;
        note.start_word = wire::get_u32(payload);
        note.words = wire::get_u32(payload + 4);
        if (flash_range(module, note.start_word, note.words) != wire::E_OK) return wire::E_RANGE;
        // next_entry consumes one scripted read. A nonzero code fails the read; an entry with code
        // 0 lets the read succeed, but its data overwrites the start of the reply below.
        const ScriptedFailure *scripted = module.faults.script.next_entry("read");
        if (scripted != nullptr && scripted->code != 0) return scripted->code;
        // Fixed faults hit only reads that start at a given word. info_addr and save_addr are byte
        // addresses halved to words, the save fault applies only when the kind has a save area,
        // and read_back hits a read from word 0.
        if (faults.read_info && note.start_word == kind.info_addr / 2) return faults.read_info;
        if (faults.read_save && kind.save_size && note.start_word == kind.save_addr / 2)
            return faults.read_save;
        if (faults.read_back && note.start_word == 0) return faults.read_back;
        const uint32_t first = 2 * note.start_word;
        reply.assign(module.flash.begin() + first, module.flash.begin() + first + 2 * note.words);
        // Stuck entries are byte addresses, and only those inside this read's range change the
        // reply, at their offset from first.
        for (const auto &[address, value] : faults.stuck)
            if (address >= first && address < first + 2 * note.words)
                reply[address - first] = value;
        // Scripted data is applied last, so it overrides stuck bytes, and it is cut to the reply's
        // length.
        if (scripted != nullptr)
            std::copy_n(scripted->data.begin(), std::min(scripted->data.size(), reply.size()),
                        reply.begin());
        return wire::E_OK;
    }
    case wire::OP_AVR_ERASE:
        if (length != 0) return wire::E_PROTOCOL;
        if (const int scripted = module.faults.script.next("erase")) return scripted;
        if (faults.erase) return faults.erase;
        // A failure to keep the erased flash leaves it unerased: what the reply says is so.
        return change_flash(module,
                            [&](uint8_t *flash) { memset(flash, 0xFF, module.flash.size()); })
                   ? wire::E_OK
                   : wire::E_DEVICE;
    case wire::OP_AVR_WRITE: {
        if (length < 4 || (length - 4) % 2 != 0) return wire::E_PROTOCOL;
        note.start_word = wire::get_u32(payload);
        note.words = (length - 4) / 2;
        // The delay is noted before any check, so it is reported even for a write that fails.
        note.delay_ms = faults.write_delay_ms;
        if (flash_range(module, note.start_word, note.words) != wire::E_OK) return wire::E_RANGE;
        if (const int scripted = module.faults.script.next("write")) return scripted;
        // A write that reaches past write_after_words fails. With 1024 there, a 1024-word write at
        // word 0 ends at 1024 and succeeds, and the next one at word 1024 fails. flash_range
        // already bounded start and count, so the sum cannot wrap.
        if (faults.write && note.start_word + note.words > faults.write_after_words)
            return faults.write;
        // NOR flash: a write can only clear bits; only an erase sets them again.
        const uint32_t first = 2 * note.start_word, bytes = 2 * note.words;
        return change_flash(module,
                            [&](uint8_t *flash) {
                                // Each byte is ANDed with the payload: flash holding 0x3C written
                                // with 0xF0 becomes 0x30.
                                for (uint32_t i = 0; i < bytes; ++i)
                                    flash[first + i] &= payload[4 + i];
                            })
                   ? wire::E_OK
                   : wire::E_DEVICE;
    }
    // Crate and service operations reach here on a module connection and are refused.
    default:
        return wire::E_WRONG_STATE;
    }
}

}  // namespace

int serve_request(CrateSystem &system, Connection &connection, uint16_t op,
                  const unsigned char *payload, uint32_t length, std::vector<unsigned char> &reply,
                  RequestNote &note) {
    // The reply is cleared first so no bytes from a previous call remain in it.
    reply.clear();
    // The note starts with the connection's crate and slot, and open requests overwrite them with
    // what they asked for.
    if (connection.crate >= 0) note.crate = system.crates[connection.crate].serial;
    note.slot = connection.slot;

    // An operation that does not exist is a protocol error on every connection.
    if (op == 0 || op > wire::OP_CLOSE) return wire::E_PROTOCOL;
    // Close is accepted in every role, including none.
    if (op == wire::OP_CLOSE) {
        if (length != 0) return wire::E_PROTOCOL;
        int rc = wire::E_OK;
        if (connection.role == Connection::MODULE) {
            ModuleFaults &faults =
                system.crates[connection.crate].slots[connection.slot - 1].faults;
            // The script is consulted before the fixed close fault, and either code is returned.
            // The connection ends regardless, so a failed close still frees the slot.
            rc = faults.script.next("close");
            if (rc == 0) rc = faults.close;
        }
        end_connection(system, connection);
        return rc;
    }
    switch (connection.role) {
    case Connection::NONE:
        if (op == wire::OP_SVC_OPEN) {
            if (length != 0) return wire::E_PROTOCOL;
            if (const int scripted = system.script.next("service_open")) return scripted;
            if (system.service_fault) return system.service_fault;
            connection.role = Connection::SERVICE;
            return wire::E_OK;
        }
        if (op == wire::OP_CRATE_OPEN) {
            if (length != wire::SERIAL_FIELD) return wire::E_PROTOCOL;
            const int index = find_crate(system, payload, &note.crate);
            if (index < 0) return wire::E_NO_CRATE;
            if (const int scripted = system.crates[index].script.next("open")) return scripted;
            if (system.crates[index].open_fault) return system.crates[index].open_fault;
            // A crate connection carries slot 0, which serve_crate never reads.
            connection = {Connection::CRATE, index, 0};
            put_serial(reply, note.crate);
            return wire::E_OK;
        }
        if (op == wire::OP_AVR_OPEN)
            return open_module(system, connection, payload, length, reply, note);
        return wire::E_WRONG_STATE;
    case Connection::SERVICE:
        return serve_service(system, op, length, reply);
    case Connection::CRATE:
        return serve_crate(system.crates[connection.crate], op, length, reply);
    case Connection::MODULE:
        return serve_module(system, connection, op, payload, length, reply, note);
    }
    // This is reached only for a role value outside the four cases.
    return wire::E_PROTOCOL;
}

void end_connection(CrateSystem &system, Connection &connection) {
    // Clearing busy here is what lets another connection open the module again.
    if (connection.role == Connection::MODULE)
        system.crates[connection.crate].slots[connection.slot - 1].busy = false;
    connection = Connection{};
}
