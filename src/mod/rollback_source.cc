#include "mod/rollback_source.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <map>
#include <utility>

#include "mod/history_file.h"
#include "mod/run_id.h"

std::string stamp_of_history_time(const std::string &time) {
    std::string stamp;
    for (const char c : time)
        if (c != '-' && c != ':') stamp += c;
    return stamp;
}

// The newest backup of the module of `line` taken within the run, before the line.
static const BackupFile *backup_of(const RolledModule &module, const std::string &run_start,
                                   const std::string &line_stamp,
                                   const std::vector<BackupFile> &backups) {
    const BackupFile *found = nullptr;
    for (const BackupFile &backup : backups) {
        const ImageRecord &record = backup.record;
        if (record.crate != module.crate || record.slot != module.slot ||
            record.kind != module.kind || record.serial != module.serial)
            continue;
        // A stamp of the same format orders as its text does.
        if (record.taken < run_start || record.taken > line_stamp) continue;
        if (found == nullptr || record.taken >= found->record.taken) found = &backup;
    }
    return found;
}

std::vector<RolledModule> rolled_modules(const std::string &run_id,
                                         const std::vector<nlohmann::ordered_json> &entries,
                                         const std::vector<BackupFile> &backups) {
    const std::string run_start = run_id_time(run_id);
    // Per crate and slot the run's last line: it tells how the module's update ended.
    std::vector<std::pair<std::string, int>> order;
    std::map<std::pair<std::string, int>, const nlohmann::ordered_json *> last;
    for (const nlohmann::ordered_json &entry : entries) {
        const auto key =
            std::make_pair(history_text(entry, "crate"), history_number(entry, "slot"));
        if (last.find(key) == last.end()) order.push_back(key);
        last[key] = &entry;
    }
    std::vector<RolledModule> modules;
    for (const auto &key : order) {
        const nlohmann::ordered_json &line = *last[key];
        RolledModule module;
        module.crate = key.first;
        module.slot = key.second;
        module.kind = history_text(line, "kind");
        module.serial = history_text(line, "serial");
        module.version_before = history_text(line, "version_before");
        module.version_after = history_text(line, "version_after");
        const std::string outcome = history_text(line, "outcome");
        const BackupFile *backup = backup_of(
            module, run_start, stamp_of_history_time(history_text(line, "time")), backups);
        if (backup != nullptr) module.backup = backup->path;
        if (history_text(line, "backup_dir").empty())
            module.problem = "the run saved no backups (it was not given --backup-dir)";
        else if (backup == nullptr)
            module.problem = "no backup of it from the run in " + history_text(line, "backup_dir");
        else if (backup->record.state != STATE_WHOLE)
            module.problem =
                "its backup " + backup->path + " was taken while an update of it had not finished";
        else if (outcome != "verified")
            module.problem = "its update in the run ended " + outcome +
                             "; put it back with: qbxmod restore --csn " + module.crate +
                             " --slot " + std::to_string(module.slot) + " " + backup->path;
        modules.push_back(module);
    }
    return modules;
}

bool list_backups(const std::string &path, std::vector<BackupFile> *backups, std::string *reason) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        *reason = strerror(errno);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(dir);
        if (entry == nullptr) break;
        const size_t length = strlen(entry->d_name);
        if (length < 5 || strcmp(entry->d_name + length - 4, ".bin") != 0) continue;
        BackupFile backup;
        backup.path = path + "/" + entry->d_name;
        // An image without its record is no backup of a known module.
        if (read_image_record(backup.path.c_str(), &backup.record)) backups->push_back(backup);
    }
    const int failure = errno;
    closedir(dir);
    if (failure != 0) *reason = strerror(failure);
    return failure == 0;
}
