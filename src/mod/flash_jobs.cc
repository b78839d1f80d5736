#include "mod/flash_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mod/flash_crate.h"
#include "mod/flash_report.h"
#include "mod/flash_wire.h"
#include "mod/status_line.h"
#include "update/durable_file.h"
#include "update/history.h"
#include "update/image_record.h"
#include "update/journal.h"
#include "update/module_file_names.h"
#include "update/module_steps.h"
#include "update/run_guard.h"

// One crate's process as the parent sees it.
struct CrateProcess {
    pid_t pid;
    size_t crate;
    int fds[2];    // its standard output (the module lines), and its result lines
    bool open[2];  // each stream until its end
    std::string results;
    int slot_in_hand;          // the slot whose module it writes now (0: none told)
    uint64_t written_in_hand;  // the bytes of that module written so far
};

// A crate's process learns at once when its parent dies: SIGTERM comes, which the module
// window holds until the module in hand is closed; then no other module starts. A parent
// that died before this call is taken as that signal too.
static void end_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);
}

// Starts the process of crate `index`. Returns false when it could not be started.
static bool start_crate(const FlashRun &run, size_t index, const std::vector<CrateProcess> &running,
                        CrateProcess *process) {
    int out_pipe[2], result_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(result_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        for (const CrateProcess &other : running)
            for (int k = 0; k < 2; ++k)
                if (other.open[k]) close(other.fds[k]);
        close(out_pipe[0]);
        close(result_pipe[0]);
        dup2(out_pipe[1], 1);
        close(out_pipe[1]);
        status_begin(0, 0, false);  // the parent keeps the one status line
        // The firmware is this process's own copy: nothing is opened by path again.
        FlashRun own = run;
        end_with_parent(parent);
        flash_crate(own, &own.crates[index], result_pipe[1]);
        fflush(stdout);
        _exit(0);
    }
    close(out_pipe[1]);
    close(result_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(result_pipe[0]);
        return false;
    }
    *process = {pid, index, {out_pipe[0], result_pipe[0]}, {true, true}, "", 0, 0};
    return true;
}

// Reads what is there from `fd` into `text`. Returns false at the end of the stream.
static bool drain(int fd, std::string *text) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text->append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

// Takes the complete result lines a crate's process sent.
static void take_results(FlashRun *run, CrateProcess *process, int busy) {
    FlashCrate &crate = run->crates[process->crate];
    for (size_t end = process->results.find('\n'); end != std::string::npos;
         end = process->results.find('\n')) {
        const std::string line = process->results.substr(0, end);
        process->results.erase(0, end + 1);
        if (read_progress_line(line, &process->slot_in_hand, &process->written_in_hand)) continue;
        const int index = read_target_result(line, &crate);
        if (index >= 0) {
            process->slot_in_hand = 0;
            process->written_in_hand = 0;
        }
        // A current module read again is no module of the progress.
        if (index >= 0 && crate.targets[static_cast<size_t>(index)].action != ModuleAction::current)
            count_module_done(crate.targets[static_cast<size_t>(index)], busy);
    }
}

// How a crate's process ended, for its modules' lines: "" for a normal end.
static std::string abnormal_end(int status) {
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "exit status " + std::to_string(WEXITSTATUS(status));
    return "";
}

// What the parent finds in a module whose crate's process ended before reporting it.
enum class FoundModule {
    nothing_erased,  // it holds what the plan saw, and no image of this update was saved
    written,         // it holds the image its update saved, whole: written and verified
    unknown,         // anything else: cut off in the middle, or it could not be read
};

// How long after a crate's process ended the parent tries to open its modules again, and
// how far apart.
constexpr double READ_BACK_WAIT_SECONDS = 2;
constexpr useconds_t READ_BACK_PAUSE_US = 100 * 1000;

// Reads the module of `target` whole and compares it with the image its update saved
// (`image`, a rescue image's path; "" none) or, without one, with the info block the plan saw.
// A module that cannot be opened is tried again until `give_up_at` (monotonic seconds).
static FoundModule read_back_module(const FlashRun &run, const FlashTarget &target,
                                    const std::string &image, double give_up_at) {
    const ModuleKind *kind = target_kind(run, target);
    if (kind == nullptr) return FoundModule::unknown;
    Reporter silent;
    silent.mode = Narration::silent;
    // The ended process's connection closed with it, but the server may not have let the
    // module go yet: it answers busy for a moment, so the open is tried again for a while.
    AvrHandle handle;
    int opened = open_module(&handle, "", target.crate_serial.c_str(), target.slot, silent);
    while (opened != 0 && monotonic_seconds() < give_up_at) {
        usleep(READ_BACK_PAUSE_US);
        opened = open_module(&handle, "", target.crate_serial.c_str(), target.slot, silent);
    }
    if (opened != 0) return FoundModule::unknown;
    Bytes flash;
    const int rc = close_module(&handle, read_whole_flash(&handle, *kind, silent, &flash), silent);
    if (rc != 0) return FoundModule::unknown;
    if (image.empty()) {
        const Bytes &planned = target.plan.facts.block;
        const bool same = !planned.empty() && kind->info_addr + planned.size() <= flash.size() &&
                          std::equal(planned.begin(), planned.end(),
                                     flash.begin() + static_cast<long>(kind->info_addr));
        return same ? FoundModule::nothing_erased : FoundModule::unknown;
    }
    Firmware saved;
    std::string reason;
    if (!read_firmware(image.c_str(), RAW_IMAGES_ONLY, &saved, &reason) ||
        saved.bytes.size() > flash.size())
        return FoundModule::unknown;
    const auto rest = flash.begin() + static_cast<long>(saved.bytes.size());
    const bool whole = std::equal(saved.bytes.begin(), saved.bytes.end(), flash.begin()) &&
                       std::all_of(rest, flash.end(), [](unsigned char b) { return b == 0xFF; });
    return whole ? FoundModule::written : FoundModule::unknown;
}

// The history line that the crate's process could not write for its module: `outcome` as
// the parent found it, with the backup that the process saved under the run's name, if any.
// Returns whether the line was written.
static bool record_for_process(const FlashRun &run, const FlashTarget &target,
                               HistoryOutcome outcome, int code) {
    HistoryEntry entry;
    entry.program = run.history.program;
    entry.run = run.history.id;
    entry.backup_dir = run.history.backup_dir;
    entry.crate = target.crate;
    entry.slot = target.slot;
    const ModuleKind *kind = target_kind(run, target);
    entry.kind = kind != nullptr ? kind->name : "";
    entry.serial = target.plan.serial_after;
    entry.version_before = target.plan.version_before;
    entry.version_after = target.plan.version_after;
    entry.outcome = outcome;
    entry.code = code;
    if (target.file >= 0) {
        name_history_firmware(*run.files[static_cast<size_t>(target.file)].firmware, &entry);
    }
    char name[FILE_NAME_SIZE];
    ImageRecord record;
    const std::string rest = entry.kind + "_" + run.run_id + ".bin";
    if (kind != nullptr && !entry.backup_dir.empty() &&
        module_file_name(target.crate_serial.c_str(), target.slot, rest.c_str(), name,
                         sizeof name)) {
        const std::string path = entry.backup_dir + "/" + name;
        if (read_image_record(path.c_str(), &record) && record.run == run.run_id) {
            entry.backup = path;
            entry.backup_sha256 = record.sha256;
        }
    }
    return append_history(entry, run_reporter(false));
}

// A crate's process has ended: a module it did not report is read back, and what it holds
// tells what happened; "nothing was erased" is never said of a module that was.
static void end_crate(FlashRun *run, const CrateProcess &process) {
    int status = 0;
    waitpid(process.pid, &status, 0);
    const std::string how = abnormal_end(status);
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    // One wait for the crate, not one per module: only its module in hand can be held.
    const double give_up_at = monotonic_seconds() + READ_BACK_WAIT_SECONDS;
    for (FlashTarget &target : run->crates[process.crate].targets) {
        if (target.action != ModuleAction::planned) continue;
        ModuleJournal journal;
        int newest = -1;  // the newest image saved for the slot
        if (open_journal(target.crate_serial.c_str(), target.slot, run->listed, &journal,
                         run_reporter(false)) == 0)
            for (size_t i = 0; i < journal.images.size(); ++i)
                if (journal.images[i].same_slot) newest = static_cast<int>(i);
        char image[PATH_MAX] = "";
        if (newest >= 0) waiting_image_path(journal, newest, image, sizeof image);
        const FoundModule found = read_back_module(*run, target, image, give_up_at);
        const std::string ended =
            "its crate's process ended" + (how.empty() ? std::string() : " (" + how + ")");
        if (found == FoundModule::written) {
            target.action = ModuleAction::flashed;
            target.warnings.push_back("Warning: written and verified, not recorded: " + ended +
                                      " before its history line; the module was read back");
            target.history_missing = !record_for_process(*run, target, HistoryOutcome::verified, 0);
            snprintf(journal.saved, sizeof journal.saved, "%s",
                     journal.images[static_cast<size_t>(newest)].name.c_str());
            close_journal(&journal, run_reporter(false));
            continue;
        }
        target.action = ModuleAction::failed;
        if (run->failures != nullptr) run->failures->fetch_add(1);
        if (found == FoundModule::nothing_erased) {
            target.error = ended + " before this module; nothing was erased (read back)";
        } else if (newest >= 0) {
            target.rescue_image = image;
            target.error = "interrupted: rescue image " + target.rescue_image +
                           " waits; run the same command again: it resumes";
            target.history_missing =
                !record_for_process(*run, target, HistoryOutcome::interrupted, code);
            if (!how.empty()) target.error += " (the process was " + how + ")";
        } else {
            target.error = ended + " before this module, which could not be read back";
        }
    }
}

// The modules the crates' processes have in hand, for the answer to a signal: "QC-1 slot 3
// (being written)" for each that is writing, "the module in hand in QC-2" for the others;
// "" when no crate is at work.
static std::string modules_in_hand(const FlashRun &run, const std::vector<CrateProcess> &running) {
    std::string text;
    for (const CrateProcess &process : running) {
        const std::string &crate = run.crates[process.crate].crate;
        text += text.empty() ? "" : ", ";
        text += process.slot_in_hand != 0
                    ? crate + " slot " + std::to_string(process.slot_in_hand) + " (being written)"
                    : "the module in hand in " + crate;
    }
    return text;
}

void flash_crates_in_parallel(FlashRun *run, int jobs) {
    const size_t count = run->crates.size();
    std::vector<std::string> outputs(count);
    std::vector<bool> finished(count, false);
    std::vector<CrateProcess> running;
    size_t next_start = 0, next_print = 0;
    bool forwarded = false;
    // Wakes the wait below when a signal comes inside a window, so that it is forwarded at
    // once; outside one, the signal's handler ends the wait (EINTR).
    const int signals = ending_signals_fd();
    for (;;) {
        note_pending_signals();
        const int sig = pending_signal();
        if (sig != 0 && !forwarded) {
            // A signal sent to this process alone reaches the crates' processes too.
            for (const CrateProcess &process : running) kill(process.pid, sig);
            forwarded = true;
            status_stopping(modules_in_hand(*run, running));
        }
        const bool stopping = sig != 0 || failure_limit_reached(*run);
        while (!stopping && running.size() < static_cast<size_t>(jobs) && next_start < count) {
            const size_t index = next_start++;
            CrateProcess process;
            bool writes = false;
            // A current module is read again in the crate's process too.
            for (const FlashTarget &target : run->crates[index].targets)
                writes = writes || target.action == ModuleAction::planned ||
                         target.action == ModuleAction::current;
            if (writes && start_crate(*run, index, running, &process)) {
                running.push_back(process);
                continue;
            }
            // Nothing to write, or no process to be had: its lines come from here.
            const int failure = errno;
            std::string why = "no process could be started for the crate: ";
            why += failure_text(failure);
            if (open_files_limit(failure)) why += ", or run with a lower --jobs";
            for (FlashTarget &target : run->crates[index].targets)
                if (target.action == ModuleAction::planned) {
                    target.action = ModuleAction::failed;
                    target.error = why;
                }
            if (!run->options->json)
                for (const FlashTarget &target : run->crates[index].targets)
                    outputs[index] += target_line_text(target);
            finished[index] = true;
        }
        for (; next_print < count && finished[next_print]; ++next_print) {
            status_clear();
            fwrite(outputs[next_print].data(), 1, outputs[next_print].size(), stdout);
            fflush(stdout);
        }
        if (running.empty() && (next_start == count || stopping)) break;

        std::vector<pollfd> fds;
        std::vector<std::pair<size_t, int>> owners;  // process and stream of each entry
        if (signals >= 0 && !forwarded) {
            fds.push_back({signals, POLLIN, 0});
            owners.push_back({running.size(), 0});
        }
        for (size_t i = 0; i < running.size(); ++i)
            for (int k = 0; k < 2; ++k)
                if (running[i].open[k]) {
                    fds.push_back({running[i].fds[k], POLLIN, 0});
                    owners.push_back({i, k});
                }
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        for (size_t j = 0; j < fds.size(); ++j) {
            if (fds[j].revents == 0 || owners[j].first == running.size()) continue;
            CrateProcess &process = running[owners[j].first];
            const int k = owners[j].second;
            std::string &into = k == 0 ? outputs[process.crate] : process.results;
            if (!drain(process.fds[k], &into)) {
                close(process.fds[k]);
                process.open[k] = false;
            }
        }
        const int busy = static_cast<int>(running.size());
        uint64_t in_hand = 0;
        for (CrateProcess &process : running) {
            take_results(run, &process, busy);
            in_hand += process.written_in_hand;
        }
        status_in_hand(in_hand, busy);
        for (size_t i = 0; i < running.size();) {
            if (running[i].open[0] || running[i].open[1]) {
                ++i;
                continue;
            }
            end_crate(run, running[i]);
            finished[running[i].crate] = true;
            running.erase(running.begin() + static_cast<long>(i));
        }
        status_show(static_cast<int>(running.size()));
    }
    if (signals >= 0) close(signals);
    // Crates never started (a signal or the failure limit came first): their modules were
    // not started either.
    for (size_t index = next_print; index < count; ++index)
        for (FlashTarget &target : run->crates[index].targets) {
            if (target.action == ModuleAction::planned) {
                target.action = ModuleAction::not_started;
                target.error = pending_signal() == 0 ? failure_limit_text(*run) : INTERRUPTED_TEXT;
            }
            if (!run->options->json) print_target_line(target);
        }
}
