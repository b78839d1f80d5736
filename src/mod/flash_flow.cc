#include "mod/flash_flow.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "firmware/safe_text.h"
#include "mod/flash_report.h"
#include "mod/flash_run.h"
#include "mod/lab_page.h"
#include "mod/run_id.h"

// Opens (and makes, when missing) the folder of --backup-dir. Returns 0, or EXIT_REFUSED
// after saying why: nothing is written without the backups asked for.
static int open_backup_folder(FlashRun *run) {
    const char *folder = run->options->backup_dir;
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        return flash_failure(run, EXIT_REFUSED,
                             std::string("cannot make backup folder ") + folder + ": " +
                                 strerror(errno) + "; nothing was written");
    run->backup_dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run->backup_dir < 0)
        return flash_failure(run, EXIT_REFUSED,
                             std::string("cannot open backup folder ") + folder + ": " +
                                 strerror(errno) + "; nothing was written");
    return 0;
}

// Asks "Flash N modules? [y/N] " on `to`, the terminal. True for y or yes.
static bool confirmed(int count, FILE *to) {
    fprintf(to, "Flash %d module%s? [y/N] ", count, count == 1 ? "" : "s");
    fflush(to);
    char answer[16] = "";
    if (fgets(answer, sizeof answer, stdin) == nullptr) return false;
    return strcmp(answer, "y\n") == 0 || strcmp(answer, "yes\n") == 0 || strcmp(answer, "Y\n") == 0;
}

// The run's id, and the history told of it and of its backup folder: a later rollback finds
// the folder through the history, from wherever it is started.
static void name_the_run(FlashRun *run) {
    run->run_id = make_run_id(time(nullptr), getpid());
    char folder[PATH_MAX] = "";
    if (run->options->backup_dir != nullptr &&
        realpath(run->options->backup_dir, folder) == nullptr)
        snprintf(folder, sizeof folder, "%s", run->options->backup_dir);
    run->history.program = run_program(*run);
    run->history.id = run->run_id;
    run->history.backup_dir = folder;
    if (run->options->json) return;
    if (run->rollback_of.empty())
        printf("Run %s\n", run->run_id.c_str());
    else
        printf("Run %s: rollback of run %s\n", run->run_id.c_str(),
               safe_text(run->rollback_of).c_str());
    fflush(stdout);
}

int finish_flash_run(FlashRun *run, int status) {
    const CommandOptions &options = *run->options;
    PageFile page;
    std::string page_problem;
    if (options.html_file != nullptr && !open_page_file(options.html_file, &page, &page_problem)) {
        page_problem = std::string("cannot write the page ") + options.html_file + ": " +
                       page_problem + "; nothing was written";
        if (status == 0) status = flash_failure(run, EXIT_REFUSED, page_problem);
    }
    if (status == 0) status = plan_flash(run);
    const int writes = status == 0 ? count_writes(*run) : 0;
    if (status == 0 && writes > 0 && !options.dry_run && options.backup_dir != nullptr)
        status = open_backup_folder(run);
    const bool asking = !options.dry_run && !options.yes && isatty(0);
    // The plan and the question reach the person who answers: on standard output when that
    // is the terminal, else on standard error, so that a redirected report (or the JSON
    // document) never hides what is asked.
    FILE *terminal = isatty(1) && !options.json ? stdout : stderr;
    if (status == 0 && options.dry_run && !options.json) print_plan(*run, stdout);
    if (status == 0 && asking && (writes > 0 || !options.json)) print_plan(*run, terminal);
    if (status == 0 && !options.dry_run && writes > 0 && !options.yes) {
        if (!isatty(0))
            status = flash_failure(run, EXIT_REFUSED,
                                   "standard input is no terminal and --yes was not given; "
                                   "nothing was flashed");
        else if (!confirmed(writes, terminal))
            status = flash_failure(run, EXIT_REFUSED, "not confirmed; nothing was flashed");
    }
    if (status == 0 && !options.dry_run) {
        if (writes > 0) name_the_run(run);
        run->current_read_again = writes > 0;
        execute_flash(run);
    }
    if (status == 0) {
        if (options.json) print_flash_json(*run);
        if (!options.json && !options.dry_run) print_summary(*run);
        status = flash_status(*run);
    } else if (options.json) {
        print_error_json(*run, status);
    }
    // The page tells what the report told, whatever the outcome; a page that cannot be
    // written fails a run that had succeeded, and never hides an earlier failure.
    if (page.dir >= 0 &&
        !write_page_file(&page, map_page_html(run_map_page(*run)), &page_problem)) {
        fprintf(stderr, "qbxmod %s: cannot write the page %s: %s\n", run->command,
                options.html_file, page_problem.c_str());
        if (status == 0) status = EXIT_FAILED;
    }
    if (run->backup_dir >= 0) close(run->backup_dir);
    return status;
}
