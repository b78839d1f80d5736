#include "update/image_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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
    record.serial = field_text(image + kind.info_addr, kind.serial_offset, kind.serial_size);
    record.serial_from = serial_from;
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
    nlohmann::ordered_json json = {
        {"kind", record.kind},     {"module_id", record.module_id},
        {"serial", record.serial}, {"serial_from", record.serial_from},
        {"crate", record.crate},   {"slot", record.slot},
        {"taken", record.taken},   {"state", record.state},
    };
    if (!record.waiting_images.empty()) json["waiting_images"] = record.waiting_images;
    if (record.writer != 0) json["writer_pid"] = record.writer;
    if (!record.run.empty()) json["run"] = record.run;
    if (!record.sha256.empty()) {
        json["sha256"] = record.sha256;
        json["size"] = record.size;
    }
    const std::string text =
        json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return write_file_durably(dir, record_file_name(image_name).c_str(),
                              reinterpret_cast<const unsigned char *>(text.data()),
                              static_cast<uint32_t>(text.size()), replace, sync_folder);
}

bool read_image_record(const char *image_path, ImageRecord *record) {
    return read_image_record_at(AT_FDCWD, image_path, record);
}

bool read_image_record_at(int dir, const char *image_name, ImageRecord *record) {
    const std::string path = record_file_name(image_name);
    const int fd = openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return false;
    }
    const off_t size = fd >= 0 ? st.st_size : 0;
    if (fd < 0) return false;
    std::string text;
    if (size < 65536) {
        text.resize(static_cast<size_t>(size));
        if (read(fd, &text[0], text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    }
    close(fd);
    const nlohmann::json json = parse_bounded_json<nlohmann::json>(text);
    if (!json.is_object()) return false;
    auto text_of = [&](const char *key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number_of = [&](const char *key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_number_integer() ? it->get<long>() : 0L;
    };
    *record = ImageRecord{};
    record->kind = text_of("kind");
    record->module_id = static_cast<uint32_t>(number_of("module_id"));
    record->serial = text_of("serial");
    record->serial_from = text_of("serial_from");
    record->crate = text_of("crate");
    record->slot = static_cast<int>(number_of("slot"));
    record->taken = text_of("taken");
    record->state = text_of("state");
    record->writer = number_of("writer_pid");
    const auto waiting = json.find("waiting_images");
    if (waiting != json.end() && waiting->is_array())
        for (const auto &name : *waiting)
            if (name.is_string()) record->waiting_images.push_back(name.get<std::string>());
    record->run = text_of("run");
    record->sha256 = text_of("sha256");
    record->size = static_cast<uint32_t>(number_of("size"));
    return !record->state.empty();
}

void forget_module_image(int dir, const char *name) {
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
    if (rc != 0) return -1;
    const bool record_saved =
        save_image_record(dir, name, record, how == SaveName::replace, false) == 0;
    if (record_saved && (!sync_folder || fsync(dir) == 0)) return 0;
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
