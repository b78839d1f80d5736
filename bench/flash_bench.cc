// Benchmark: qbxmodflash --all over a crate system of 65536-word modules with full-size
// firmware, against the simulated crate server (without injected delays, or at a
// hardware-like pace with --delay-ms per written block), beside a minimal client of the
// stand-in libraries that moves exactly the same bytes per module (open, erase, write, read
// back, close), once silent, once with the program's dots, and once with the dots and the
// program's rescue image saved before each erase and removed after the verification: the
// last two differ only by the rescue image. Then qbxmod backup --all beside a minimal
// client that reads the same bytes and saves them, plainly and as durably as a backup, and a
// rollout with --backup-dir beside the qbxmod rollback that undoes it. Prints wall times,
// ratios, bytes moved per second, the program's peak resident memory, and its start-up: the
// median time of `qbxmodflash -h` beside that of `true`, over many starts. Last, one module's
// update beside --old-images rescue images of other crates (3,000 by default), against the same
// update with none: time ratio and peak memory.
//   flash_bench [--crates N] [--modules M] [--rounds R] [--delay-ms D] [--starts S]
//               [--old-images I]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fwimage/firmware_image.h"
#include "platform/qbxavrapi.h"
#include "process.h"
#include "sim_server.h"
#include "update/durable_file.h"
#include "update/image_record.h"
#include "update/journal.h"

namespace {

constexpr uint32_t WORDS = 65536;  // QBX71

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the program with its output discarded; returns the wall time and fills the peak
// resident memory in KiB.
double run_program(const std::vector<std::string> &args, long *peak_kib, int *status) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wait_status = 0;
    rusage usage = {};
    wait4(pid, &wait_status, 0, &usage);
    *peak_kib = usage.ru_maxrss;
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return seconds_since(start);
}

// The run id of the history's last line in `history` (a rollout's), or "".
std::string last_run_id(const std::string &history) {
    const std::vector<unsigned char> bytes = read_file(history);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const nlohmann::json line =
        nlohmann::json::parse(text.substr(text.rfind('\n') + 1), nullptr, false);
    return line.is_object() && line.contains("run") && line["run"].is_string()
               ? line["run"].get<std::string>()
               : "";
}

// Median wall times of `starts` runs of each of two programs (output discarded), started in
// turns so that a change in the machine's load falls on both alike. Started as posix_spawn
// does (no copy of this process's memory), so that the times are the programs' own.
// Returns false when a start fails.
bool median_start_times(const std::vector<std::string> &first,
                        const std::vector<std::string> &second, int starts, double medians[2]) {
    posix_spawn_file_actions_t to_null;
    posix_spawn_file_actions_init(&to_null);
    posix_spawn_file_actions_addopen(&to_null, 1, "/dev/null", O_WRONLY, 0);
    std::vector<double> times[2];
    bool ok = true;
    for (int i = 0; i < starts && ok; ++i) {
        for (int which = 0; which < 2 && ok; ++which) {
            const std::vector<std::string> &args = which == 0 ? first : second;
            std::vector<char *> argv;
            for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            const auto start = std::chrono::steady_clock::now();
            pid_t pid = 0;
            int status = 0;
            ok = posix_spawn(&pid, argv[0], &to_null, nullptr, argv.data(), environ) == 0 &&
                 waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            times[which].push_back(seconds_since(start));
        }
    }
    posix_spawn_file_actions_destroy(&to_null);
    for (int which = 0; which < 2; ++which) {
        std::sort(times[which].begin(), times[which].end());
        medians[which] = times[which][times[which].size() / 2];
    }
    return ok;
}

// Fills the rescue folder under `state_home` with `count` images of `image` saved for slot 1 of
// crates that the benchmark does not have, each with the record this version writes, as a
// lab's folder after years of modules taken away unfinished.
bool fill_old_images(const std::string &state_home, int count, const std::vector<uint8_t> &image) {
    const std::string folder = state_home + "/qbxmodflash";
    mkdir(state_home.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    for (int i = 0; i < count; ++i) {
        const std::string crate = "OLD-" + std::to_string(i);
        const std::string name = crate + "_slot1_20250101T000000Z.bin";
        const std::string record = R"({"kind": "QBX71", "module_id": 71, "serial": "OLD-SN-)" +
                                   std::to_string(i) + R"(", "serial_from": "module", "crate": ")" +
                                   crate + R"(", "slot": 1, "taken": "20250101T000000Z", )" +
                                   R"("state": "rescue image"})" + "\n";
        write_file(folder + "/" + name, image);
        write_file(folder + "/" + name + ".json",
                   std::vector<uint8_t>(record.begin(), record.end()));
    }
    struct stat st;
    return count == 0 ||
           stat((folder + "/OLD-" + std::to_string(count - 1) + "_slot1_20250101T000000Z.bin.json")
                    .c_str(),
                &st) == 0;
}

int ignore_progress(intptr_t, intptr_t, intptr_t, intptr_t) { return 0; }

// What the program's progress callback does: a dot, flushed, per written block.
int print_progress(intptr_t, intptr_t, intptr_t, intptr_t) {
    putchar('.');
    return fflush(stdout);
}

// Runs `serve` (given an open module's handle, its crate serial and slot; true when it did
// its work) on every module of the benchmark's crates, in a process of its own like the
// program, its standard output discarded. Returns the wall time; *ok tells that every
// module was served and closed.
template <typename Serve>
double in_child_for_each_module(int crates, int modules, bool *ok, Serve serve) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(1);
        bool all_done = true;
        for (int crate = 0; crate < crates; ++crate) {
            const std::string serial = "B-" + std::to_string(crate);
            for (int slot = 1; slot <= modules; ++slot) {
                AvrHandle handle;
                QBXAVR_Init(&handle);
                const bool done =
                    QBXAVR_Open(&handle, 0x7F000001, 11111, serial.c_str(), slot) == 0 &&
                    serve(&handle, serial, slot);
                all_done = QBXAVR_Close(&handle) == 0 && done && all_done;
            }
        }
        _exit(all_done ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return seconds_since(start);
}

// The same module traffic as the program's (erase, write, read back, compare), with
// nothing else around it but the rescue image when `rescue` is set.
double run_minimal_client(int crates, int modules, const std::vector<uint8_t> &image,
                          QBXAVR_ProgressCallback progress, bool rescue, bool *ok) {
    std::vector<uint8_t> back(image.size());
    return in_child_for_each_module(
        crates, modules, ok, [&](AvrHandle *handle, const std::string &serial, int slot) {
            ModuleJournal journal;
            const Reporter reporter = run_reporter(false);
            int rc = 0;
            // No walk here, so no crate list: no earlier version's name counts as shared.
            if (rescue) rc = open_journal(serial.c_str(), slot, ListedCrates{}, &journal, reporter);
            if (rescue && rc == 0)
                rc = save_rescue_image(&journal, *find_module_kind("QBX71"), image.data(),
                                       static_cast<uint32_t>(image.size()), SERIAL_FROM_MODULE,
                                       reporter);
            if (rc == 0) rc = QBXAVR_ChipErase(handle);
            if (rc == 0)
                rc =
                    QBXAVR_WriteProgrammMemoryCb(handle, image.data(), WORDS, 0, progress, nullptr);
            if (rc == 0) rc = QBXAVR_ReadProgrammMemory(handle, back.data(), WORDS, 0);
            if (rc == 0 && back != image) rc = -1;
            if (rescue && rc == 0) close_journal(&journal, reporter);
            return rc == 0;
        });
}

// Reads the whole flash of every module and writes it to a file in `folder`: plainly (no
// temporary name, no sync), or `durable` as a backup does (temporary name, syncs, rename).
double run_minimal_reader(int crates, int modules, const std::string &folder, bool durable,
                          bool *ok) {
    std::vector<uint8_t> flash(2 * WORDS);
    return in_child_for_each_module(
        crates, modules, ok, [&](AvrHandle *handle, const std::string &serial, int slot) {
            if (QBXAVR_ReadProgrammMemory(handle, flash.data(), WORDS, 0) != 0) return false;
            const std::string name = serial + "_" + std::to_string(slot);
            if (durable) {
                const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                const bool written =
                    write_file_durably(dir, name.c_str(), flash.data(),
                                       static_cast<uint32_t>(flash.size()), true) == 0;
                close(dir);
                return written;
            }
            FILE *file = fopen((folder + "/" + name).c_str(), "wb");
            if (file == nullptr) return false;
            const bool written = fwrite(flash.data(), 1, flash.size(), file) == flash.size();
            return fclose(file) == 0 && written;
        });
}

}  // namespace

int main(int argc, char **argv) {
    int crates = 16, modules = 16, rounds = 3, delay_ms = 0, starts = 300, old_images = 3000;
    bool parallel = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--crates"))
            crates = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--modules"))
            modules = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds"))
            rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--delay-ms"))
            delay_ms = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--starts"))
            starts = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--old-images"))
            old_images = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--parallel"))
            parallel = atoi(argv[i + 1]) != 0;
    }
    crates = std::clamp(crates, 1, 16);
    modules = std::clamp(modules, 1, 16);
    rounds = std::max(rounds, 1);
    delay_ms = std::clamp(delay_ms, 0, 1000);
    starts = std::max(starts, 1);

    SimServer server;
    server.keep_state = false;
    const std::string delay =
        delay_ms != 0 ? "\"write_delay_ms\": " + std::to_string(delay_ms) : std::string();
    if (!start_sim(&server, uniform_crates_json("B-", "QBX71", crates, modules, delay))) {
        fprintf(stderr, "flash_bench: the simulated crate server did not start\n");
        return 1;
    }
    ImageSpec image_spec;
    image_spec.kind = find_module_kind("QBX71");
    const std::vector<uint8_t> image = build_firmware_image(image_spec);
    const std::string firmware = server.dir + "/fw.bin";
    write_file(firmware, image);
    // qbxmod flash writes another version than qbxmodflash, so that each writes every module
    // in each round; its second run finds every module current.
    image_spec.version = {2, 0};
    const std::string other_firmware = server.dir + "/fw2.bin";
    write_file(other_firmware, build_firmware_image(image_spec));
    image_spec.version = {3, 0};
    const std::string third_firmware = server.dir + "/fw3.bin";
    write_file(third_firmware, build_firmware_image(image_spec));
    const std::string state_home = "XDG_STATE_HOME=" + server.dir + "/xdg-state";
    putenv(const_cast<char *>(state_home.c_str()));
    setenv("QBXMODFLASH_LOCK_DIR", (server.dir + "/locks").c_str(), 1);
    const std::string endpoint = endpoint_setting(server);
    setenv("QBXD_ENDPOINT", endpoint.substr(endpoint.find('=') + 1).c_str(), 1);

    // Both clients write the file's image and read it back; the program also carries each
    // module's serial over, which changes no byte count.
    double best_program = 1e9, best_client = 1e9, best_dotted = 1e9, best_rescued = 1e9;
    double best_backup = 1e9, best_reader = 1e9, best_durable_reader = 1e9;
    double best_flash = 1e9, best_current = 1e9, best_rollout = 1e9, best_rollback = 1e9;
    const std::string backups = server.dir + "/backups";
    long peak_kib = 0, baseline_kib = 0, rollback_peak_kib = 0;
    int status = 0, failures = 0;
    for (int round = 0; round < rounds; ++round) {
        long peak = 0;
        best_program = std::min(best_program,
                                run_program({QBXMODFLASH_BIN, "--all", firmware}, &peak, &status));
        peak_kib = std::max(peak_kib, peak);
        failures += status != 0;
        for (double *best : {&best_flash, &best_current}) {
            *best =
                std::min(*best, run_program({QBXMOD_BIN, "flash", "--yes", "--all", other_firmware},
                                            &peak, &status));
            failures += status != 0;
        }
        // A rollout of a third version with the backups a rollback needs, then its rollback:
        // every module written by each.
        const std::string rollout_backups = server.dir + "/rollout-backups";
        remove_tree(rollout_backups);
        best_rollout =
            std::min(best_rollout, run_program({QBXMOD_BIN, "flash", "--yes", "--all",
                                                "--backup-dir", rollout_backups, third_firmware},
                                               &peak, &status));
        failures += status != 0;
        const std::string run = last_run_id(server.dir + "/xdg-state/qbxmodflash/history.jsonl");
        best_rollback = std::min(
            best_rollback, run_program({QBXMOD_BIN, "rollback", "--yes", run}, &peak, &status));
        rollback_peak_kib = std::max(rollback_peak_kib, peak);
        failures += status != 0 || run.empty();
        bool ok = false;
        best_client = std::min(
            best_client, run_minimal_client(crates, modules, image, ignore_progress, false, &ok));
        failures += !ok;
        best_dotted = std::min(
            best_dotted, run_minimal_client(crates, modules, image, print_progress, false, &ok));
        failures += !ok;
        best_rescued = std::min(
            best_rescued, run_minimal_client(crates, modules, image, print_progress, true, &ok));
        failures += !ok;

        remove_tree(backups);
        best_backup =
            std::min(best_backup,
                     run_program({QBXMOD_BIN, "backup", "--all", "-o", backups}, &peak, &status));
        failures += status != 0;
        for (bool durable : {false, true}) {
            remove_tree(backups);
            mkdir(backups.c_str(), 0700);
            double &best = durable ? best_durable_reader : best_reader;
            best = std::min(best, run_minimal_reader(crates, modules, backups, durable, &ok));
            failures += !ok;
        }
    }
    // A child's peak counts the memory it had before its exec: a copy of this process's own.
    // `true`'s peak, taken the same way, is the floor under which no peak can be told.
    long floor_kib = 0;
    run_program({QBXMODFLASH_BIN, "-h"}, &baseline_kib, &status);
    failures += status != 0;
    run_program({TRUE_BIN}, &floor_kib, &status);
    double start_medians[2] = {0, 0};
    failures += !median_start_times({TRUE_BIN}, {QBXMODFLASH_BIN, "-h"}, starts, start_medians);

    // The whole installation with qbxmod flash --jobs 1, 4 and 16, beside one crate of the
    // same modules in a world of its own, in the same run.
    double best_jobs[3] = {1e9, 1e9, 1e9}, best_one_crate = 1e9;
    const int job_counts[3] = {1, 4, 16};
    if (parallel) {
        SimServer one_crate;
        one_crate.keep_state = false;
        if (!start_sim(&one_crate, uniform_crates_json("O-", "QBX71", 1, modules, delay))) {
            fprintf(stderr, "flash_bench: the one-crate server did not start\n");
            return 1;
        }
        const std::string one_endpoint = endpoint_setting(one_crate);
        for (int round = 0; round < rounds; ++round) {
            long peak = 0;
            setenv("QBXD_ENDPOINT", one_endpoint.substr(one_endpoint.find('=') + 1).c_str(), 1);
            best_one_crate = std::min(
                best_one_crate,
                run_program({QBXMOD_BIN, "flash", "--yes", "--reinstall", "--all", other_firmware},
                            &peak, &status));
            failures += status != 0;
            setenv("QBXD_ENDPOINT", endpoint.substr(endpoint.find('=') + 1).c_str(), 1);
            for (int j = 0; j < 3; ++j) {
                best_jobs[j] =
                    std::min(best_jobs[j],
                             run_program({QBXMOD_BIN, "flash", "--yes", "--reinstall", "--all",
                                          "--jobs", std::to_string(job_counts[j]), other_firmware},
                                         &peak, &status));
                failures += status != 0;
            }
        }
        discard_sim(&one_crate);
    }
    // One module's update beside old images of other crates, and beside none, in turns.
    const std::string crowded_home = server.dir + "/xdg-crowded",
                      empty_home = server.dir + "/xdg-empty";
    double best_alone = 1e9, best_crowded = 1e9;
    long alone_kib = 0, crowded_kib = 0;
    failures += !fill_old_images(crowded_home, old_images, image);
    mkdir(empty_home.c_str(), 0700);
    for (int round = 0; round < rounds; ++round) {
        for (const std::string *home : {&empty_home, &crowded_home}) {
            setenv("XDG_STATE_HOME", home->c_str(), 1);
            long peak = 0;
            const double time = run_program(
                {QBXMODFLASH_BIN, "--csn", "B-0", "--slot", "1", firmware}, &peak, &status);
            failures += status != 0;
            double &best = home == &empty_home ? best_alone : best_crowded;
            best = std::min(best, time);
            long &kib = home == &empty_home ? alone_kib : crowded_kib;
            kib = std::max(kib, peak);
        }
    }
    setenv("XDG_STATE_HOME", (server.dir + "/xdg-state").c_str(), 1);
    discard_sim(&server);

    const double mib = 2.0 * 2 * WORDS * crates * modules / 1048576;  // written and read back
    printf(
        "modules: %d crates x %d = %d, %u bytes each way per module, best of %d rounds, "
        "%d ms per written block\n",
        crates, modules, crates * modules, 2 * WORDS, rounds, delay_ms);
    printf("qbxmodflash --all           : %6.3f s  %6.1f MiB/s\n", best_program,
           mib / best_program);
    printf("qbxmod flash --yes --all    : %6.3f s  %6.1f MiB/s  ratio %.3f to qbxmodflash\n",
           best_flash, mib / best_flash, best_flash / best_program);
    printf(
        "  again, every module current: %6.3f s  ratio %.3f to the first run, %.3f to the "
        "minimal reader of the same flashes (target: within 1.25)\n",
        best_current, best_current / best_flash, best_current / best_reader);
    printf(
        "qbxmod flash --backup-dir   : %6.3f s  %6.1f MiB/s  (a rollout kept for its rollback)\n",
        best_rollout, mib / best_rollout);
    printf(
        "qbxmod rollback of it       : %6.3f s  %6.1f MiB/s  ratio %.3f to the rollout, "
        "peak RSS %ld KiB (every backup read once: %d KiB)\n",
        best_rollback, mib / best_rollback, best_rollback / best_rollout, rollback_peak_kib,
        crates * modules * 2 * static_cast<int>(WORDS) / 1024);
    printf("minimal client              : %6.3f s  %6.1f MiB/s  ratio %.3f\n", best_client,
           mib / best_client, best_program / best_client);
    printf("minimal client, with dots   : %6.3f s  %6.1f MiB/s  ratio %.3f\n", best_dotted,
           mib / best_dotted, best_program / best_dotted);
    printf(
        "  and the rescue image      : %6.3f s  %6.1f MiB/s  ratio %.3f, rescue image costs "
        "%.3f\n",
        best_rescued, mib / best_rescued, best_program / best_rescued, best_rescued / best_dotted);
    printf("qbxmod backup --all         : %6.3f s  %6.1f MiB/s\n", best_backup,
           mib / 2 / best_backup);
    printf("minimal reader, plain files : %6.3f s  %6.1f MiB/s  ratio %.3f\n", best_reader,
           mib / 2 / best_reader, best_backup / best_reader);
    printf("minimal reader, durable     : %6.3f s  %6.1f MiB/s  ratio %.3f (target: within 1.25)\n",
           best_durable_reader, mib / 2 / best_durable_reader, best_backup / best_durable_reader);
    printf(
        "peak RSS: %ld KiB; qbxmodflash -h: %ld KiB; above it: %ld KiB "
        "(two image buffers: %u KiB; target: within 1024 KiB above them); true: %ld KiB\n",
        peak_kib, baseline_kib, peak_kib - baseline_kib, 2 * 2 * WORDS / 1024, floor_kib);
    printf(
        "start-up, median of %d: qbxmodflash -h %.0f us, true %.0f us, ratio %.2f "
        "(target: within 1.5)\n",
        starts, start_medians[1] * 1e6, start_medians[0] * 1e6,
        start_medians[1] / start_medians[0]);
    printf(
        "one module beside %d old images of other crates: %6.3f s, peak RSS %ld KiB; beside "
        "none: %6.3f s, %ld KiB; time ratio %.3f (target: within 2), memory %+ld KiB (target: "
        "within +32768)\n",
        old_images, best_crowded, crowded_kib, best_alone, alone_kib, best_crowded / best_alone,
        crowded_kib - alone_kib);
    if (parallel) {
        printf("one crate of %d modules, qbxmod flash: %6.3f s\n", modules, best_one_crate);
        for (int j = 0; j < 3; ++j)
            printf("all %d crates, --jobs %-2d         : %6.3f s  ratio %.3f to one crate\n",
                   crates, job_counts[j], best_jobs[j], best_jobs[j] / best_one_crate);
    }
    if (failures) fprintf(stderr, "flash_bench: %d runs did not flash every module\n", failures);
    return failures ? 1 : 0;
}
