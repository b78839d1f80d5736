/*
 * Builds, saves and reads the identity record that sits beside a module image, and saves an image
 * together with its record. make_image_record fills a record from the image's info block, the
 * crate and the slot. save_image_record writes it as indented JSON through write_file_durably, and
 * read_image_record_at streams that JSON through RecordReader's callbacks, keeping only known
 * top-level keys. save_module_image writes the image first and its record second, syncs the folder
 * once after both, and removes new files whose durability is not certain.
 */
#include "update/image_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "firmware/block_text.h"
#include "update/bounded_json.h"
#include "update/durable_file.h"
#include "update/module_file_names.h"

ImageRecord make_image_record(const ModuleKind &kind, const unsigned char *image,
                              const char *crate_serial, int slot, const char *serial_from,
                              const char *state) {
    ImageRecord record;
    record.kind = kind.name;
    record.module_id = kind.mid;
    // The serial is read from the image's own info block at info_addr, not from the module, so the
    // record names whatever module data the image holds.
    record.serial = field_text(image + kind.info_addr, kind.serial_offset, kind.serial_size);
    record.serial_from = serial_from;
    // The crate serial is cut to SERIAL_SIZE bytes and turned into printable text; read_identity
    // in the journal compares it the same way.
    record.crate =
        printable_text(reinterpret_cast<const unsigned char *>(crate_serial), SERIAL_SIZE);
    record.slot = slot;
    char stamp[32];
    utc_time_stamp(stamp, sizeof stamp);
    record.taken = stamp;
    record.state = state;
    return record;
}

std::string record_file_name(const char *image_name) { return std::string(image_name) + ".json"; }

int save_image_record(int dir, const char *image_name, const ImageRecord &record, bool replace,
                      bool sync_folder) {
    // ordered_json keeps keys in the order given, so the file lists the fixed fields first; the
    // optional fields below are added only when set.
    nlohmann::ordered_json json = {
        {"kind", record.kind},     {"module_id", record.module_id},
        {"serial", record.serial}, {"serial_from", record.serial_from},
        {"crate", record.crate},   {"slot", record.slot},
        {"taken", record.taken},   {"state", record.state},
    };
    if (!record.waiting_images.empty()) json["waiting_images"] = record.waiting_images;
    if (record.writer != 0) json["writer_pid"] = record.writer;
    if (!record.run.empty()) json["run"] = record.run;
    // Size is written only beside a digest, so a record without "sha256" reads back with size 0.
    if (!record.sha256.empty()) {
        json["sha256"] = record.sha256;
        json["size"] = record.size;
    }
    // The replace handler turns invalid UTF-8 in a text field into a replacement character instead
    // of throwing.
    const std::string text =
        json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return write_file_durably(dir, record_file_name(image_name).c_str(),
                              reinterpret_cast<const unsigned char *>(text.data()),
                              static_cast<uint32_t>(text.size()), replace, sync_folder);
}

namespace {

// The fields of a record, by key.
enum class RecordField {
    none,
    // Text.
    kind,
    serial,
    serial_from,
    crate,
    taken,
    state,
    run,
    sha256,
    // Whole numbers.
    module_id,
    slot,
    writer_pid,
    size,
    // An array of image names.
    waiting_images,
};

// Searched linearly by record_field; a key not listed maps to none, and its value is then skipped.
constexpr struct {
    std::string_view key;
    RecordField field;
} RECORD_KEYS[] = {
    {"kind", RecordField::kind},
    {"serial", RecordField::serial},
    {"serial_from", RecordField::serial_from},
    {"crate", RecordField::crate},
    {"taken", RecordField::taken},
    {"state", RecordField::state},
    {"run", RecordField::run},
    {"sha256", RecordField::sha256},
    {"module_id", RecordField::module_id},
    {"slot", RecordField::slot},
    {"writer_pid", RecordField::writer_pid},
    {"size", RecordField::size},
    {"waiting_images", RecordField::waiting_images},
};

RecordField record_field(std::string_view key) {
    for (const auto &known : RECORD_KEYS)
        if (known.key == key) return known.field;
    return RecordField::none;
}

// Fills a record from its text as the parser meets the values, without building the
// document: a journal reads the records of every waiting image, thousands in an old lab's
// folder. Reads what a document would give: the last value of a key, a field of the wrong
// type as absent, the strings directly in "waiting_images"; refuses (returns false to the
// parser) arrays and objects nested deeper than MAX_JSON_DEPTH.
struct RecordReader {
    ImageRecord *record = nullptr;
    int depth = 0;                          // arrays and objects open around the next value
    bool object = false;                    // the text is an object: a record
    RecordField field = RecordField::none;  // of the record's key whose value comes next
    bool in_waiting = false;  // inside the record's "waiting_images" (its strings at depth 2)

    // Null for number, array and unknown fields, so a string given for "slot" or an unknown key is
    // dropped.
    std::string *text_field() const {
        switch (field) {
        case RecordField::kind:
            return &record->kind;
        case RecordField::serial:
            return &record->serial;
        case RecordField::serial_from:
            return &record->serial_from;
        case RecordField::crate:
            return &record->crate;
        case RecordField::taken:
            return &record->taken;
        case RecordField::state:
            return &record->state;
        case RecordField::run:
            return &record->run;
        case RecordField::sha256:
            return &record->sha256;
        default:
            return nullptr;
        }
    }
    // key() calls this with 0 to reset a numeric field before its value comes; non-numeric fields
    // ignore it.
    void set_number(long value) const {
        switch (field) {
        case RecordField::module_id:
            record->module_id = static_cast<uint32_t>(value);
            break;
        case RecordField::slot:
            record->slot = static_cast<int>(value);
            break;
        case RecordField::writer_pid:
            record->writer = value;
            break;
        case RecordField::size:
            record->size = static_cast<uint32_t>(value);
            break;
        default:
            break;
        }
    }
    // Only an object at depth 0 makes the text a record; a top-level array leaves `object` false
    // and the read fails. Trace {"waiting_images":["a"]}: the object sets `object` and depth 1,
    // the key sets the field, the array at depth 1 sets in_waiting and depth 2, and "a" is taken
    // at depth 2.
    bool open(bool is_array) {
        if (depth == 0 && !is_array) object = true;
        if (depth == 1 && object && is_array && field == RecordField::waiting_images)
            in_waiting = true;
        // Returning false past MAX_JSON_DEPTH stops the parse, so sax_parse returns false.
        return ++depth <= MAX_JSON_DEPTH;
    }
    bool close() {
        // A nested array inside waiting_images closes back to depth 2, not 1, so the list stays
        // open until its own end.
        if (--depth == 1) in_waiting = false;
        return true;
    }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t value) {
        // Only numbers directly in the record count; numbers nested deeper are ignored.
        if (depth == 1 && object) set_number(static_cast<long>(value));
        return true;
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) {
        if (depth == 1 && object) set_number(static_cast<long>(value));
        return true;
    }
    // A float is ignored, so "slot": 3.0 leaves slot at the 0 that key() set.
    bool number_float(nlohmann::json::number_float_t, const std::string &) { return true; }
    bool string(std::string &value) {
        if (depth == 1 && object) {
            if (std::string *text = text_field()) *text = std::move(value);
        } else if (depth == 2 && in_waiting) {
            record->waiting_images.push_back(std::move(value));
        }
        return true;
    }
    bool binary(nlohmann::json::binary_t &) { return true; }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    // A key's value replaces what an earlier one of the same key gave.
    bool key(std::string &name) {
        if (depth != 1) return true;
        field = record_field(name);
        if (std::string *text = text_field()) text->clear();
        set_number(0);
        if (field == RecordField::waiting_images) record->waiting_images.clear();
        return true;
    }
    // Any syntax error makes sax_parse return false, so a broken file reads as no record.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        return false;
    }
};

}  // namespace

bool read_image_record(const char *image_path, ImageRecord *record) {
    return read_image_record_at(AT_FDCWD, image_path, record);
}

bool read_image_record_at(int dir, const char *image_name, ImageRecord *record) {
    const std::string path = record_file_name(image_name);
    // O_NOFOLLOW refuses a record that is a symlink; O_NONBLOCK keeps a FIFO from blocking the
    // open, and the S_ISREG check then turns it away.
    const int fd = openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return false;
    }
    const off_t size = fd >= 0 ? st.st_size : 0;
    if (fd < 0) return false;
    std::string text;
    // A file of 65536 bytes or more, or a short read, leaves the text empty, which fails to parse.
    if (size < 65536) {
        text.resize(static_cast<size_t>(size));
        if (read(fd, &text[0], text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    }
    close(fd);
    ImageRecord read;
    RecordReader reader;
    reader.record = &read;
    if (!nlohmann::json::sax_parse(text, &reader) || !reader.object) return false;
    *record = std::move(read);
    return !record->state.empty();
}

void forget_module_image(int dir, const char *name) {
    // Errors are ignored: either file may already be gone.
    unlinkat(dir, record_file_name(name).c_str(), 0);
    unlinkat(dir, name, 0);
}

int save_module_image(int dir, char *name, uint32_t size, const unsigned char *image,
                      uint32_t length, const ImageRecord &record, SaveName how, bool sync_folder) {
    // Both files' data are synced each, their names once: one sync of the folder after both.
    const int rc =
        how == SaveName::new_name
            ? write_new_file_durably(dir, name, size, image, length, false)
            : write_file_durably(dir, name, image, length, how == SaveName::replace, false);
    // When the image write fails, its record is never written.
    if (rc != 0) return -1;
    const bool record_saved =
        save_image_record(dir, name, record, how == SaveName::replace, false) == 0;
    if (record_saved && (!sync_folder || fsync(dir) == 0)) return 0;
    // Saved before unlinkat can overwrite errno, so the caller sees the first failure: the record
    // write's error or the folder sync's.
    const int failure = errno;
    // Not known to be durable: new files go again, so that nobody counts on them.
    if (how != SaveName::replace) {
        if (record_saved)
            forget_module_image(dir, name);
        else
            unlinkat(dir, name, 0);
    }
    errno = failure;
    return -1;
}
