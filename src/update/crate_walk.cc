/*
 * Asks the crate server for its crate list, then opens each listed crate that passes the serial
 * filter, reads its module IDs and passes a CrateVisit to the visitor until it returns false. Each
 * opened crate connection is closed after its visit; read_slot_mid does one such open and read for
 * a single slot.
 */
#include "update/crate_walk.h"

#include <stdio.h>
#include <string.h>

#include "platform/qbxapi.h"
#include "result_codes.h"
#include "update/messages.h"
#include "update/module_file_names.h"

// A crate serial from one of the library's 16-byte fields, zero-terminated even when the
// field holds 16 characters, so that no reader runs past the field.
struct SerialText {
    char text[SERIAL_SIZE + 1];
};

static SerialText serial_text(const char *field) {
    SerialText serial = {};
    // Copies exactly SERIAL_SIZE bytes; the zeroed extra byte ends the text, so a full field of 16
    // characters still gives a 16-character string.
    memcpy(serial.text, field, SERIAL_SIZE);
    return serial;
}

// A library code whose low 8 bits are 0 would show to the shell as success.
static int library_status(int code) { return (code & 0xFF) == 0 ? ERR_LIBRARY : code; }

int walk_crates(const char *csn, CrateVisitor visit, void *context, const Reporter &reporter) {
    CrateHandle service_conn;
    QBX_Init(&service_conn);
    int rc = QBX_OpenSvcControl(&service_conn, SERVER_ADDR, SERVER_PORT);
    if (rc != 0) {
        report(reporter, "Cannot open connection with qbxd. Error %d: %s!", rc,
               QBX_GetErrorString(rc));
        return library_status(rc);
    }
    // Zeroed: a library that fills fewer entries leaves the rest empty, not stack bytes.
    char crate_list[MAX_CRATES][SERIAL_SIZE] = {};
    rc = QBX_GetCrates(&service_conn, crate_list);
    if (rc != 0) {
        report(reporter, "Cannot get crate list from qbxd. Error %d: %s!", rc,
               QBX_GetErrorString(rc));
        QBX_Close(&service_conn);
        return library_status(rc);
    }

    const ListedCrates listed = listed_crates_of(crate_list);
    // Refilled for each crate; the visit's pointer into it holds only until the next crate is
    // read.
    uint16_t slot_mids[SLOT_COUNT];
    bool going_on = true;
    for (const char *entry : crate_list) {
        if (!going_on) break;
        if (entry[0] == '\0') continue;
        const SerialText serial = serial_text(entry);
        if (csn[0] != '\0' && strcmp(csn, serial.text) != 0) continue;

        CrateHandle crate_conn;
        QBX_Init(&crate_conn);
        // Both serials start as the list entry; reached_serial changes only after a successful
        // open.
        CrateVisit crate = {serial.text, serial.text, 0, 0, nullptr, &listed};
        crate.code = QBX_OpenCrate(&crate_conn, service_conn.server_addr, service_conn.server_port,
                                   0, serial.text);
        if (crate.code != 0) {
            crate.failed_step = CRATE_OPEN_FAILED;
            // A crate that failed to open is still visited so the visitor can count it; its answer
            // can still end the walk.
            going_on = visit(crate, context);
            continue;
        }
        // Copied out of the handle, since its field need not be zero-terminated.
        const SerialText reached = serial_text(crate_conn.crate_serial);
        crate.reached_serial = reached.text;
        crate.code = QBX_GetCrateModules(&crate_conn, slot_mids);
        if (crate.code != 0)
            crate.failed_step = CRATE_MODULES_FAILED;
        else
            crate.slot_mids = slot_mids;
        going_on = visit(crate, context);
        QBX_Close(&crate_conn);
    }
    QBX_Close(&service_conn);
    return 0;
}

int read_slot_mid(const char *crate_serial, int slot, uint16_t *mid) {
    CrateHandle crate_conn;
    QBX_Init(&crate_conn);
    int rc = QBX_OpenCrate(&crate_conn, SERVER_ADDR, SERVER_PORT, 0, crate_serial);
    if (rc != 0) return rc;
    uint16_t slot_mids[SLOT_COUNT] = {};
    rc = QBX_GetCrateModules(&crate_conn, slot_mids);
    // slot must be 1 to SLOT_COUNT; *mid is left as it was when the module list fails.
    if (rc == 0) *mid = slot_mids[slot - 1];
    QBX_Close(&crate_conn);
    return rc;
}
