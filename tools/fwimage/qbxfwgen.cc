// qbxfwgen: writes a firmware image for a module kind, for demos and rehearsals.
//   qbxfwgen --kind QBX71 [--version 1.2] [--date TEXT] [--serial TEXT] [--keep TEXT]
//            [--preserved TEXT] [--size BYTES] [--bad-crc] -o FILE
// Every value is checked against the kind: nothing is cut or wrapped round in silence.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fwimage/firmware_image.h"
#include "update/durable_file.h"

// Printed at the head of --help; usage errors print only their message and point to --help
// instead.
static const char usage_text[] =
    "usage: qbxfwgen --kind NAME [--version A.B] [--date TEXT] [--serial TEXT]\n"
    "                [--keep TEXT] [--preserved TEXT] [--size BYTES] [--bad-crc] -o FILE\n";

// Joins the names of the module_kinds rows with ", " in table order, for the help text and the
// unknown-kind error; the separator is added only once the list is not empty.
static std::string kind_list() {
    std::string list;
    for (const ModuleKind &kind : module_kinds)
        list += std::string(list.empty() ? "" : ", ") + kind.name;
    return list;
}

// Exit status 2 marks a command-line mistake, apart from 1 for a file that could not be written
// and 0 for success.
static int usage_error(const std::string &message) {
    fprintf(stderr, "qbxfwgen: %s (see qbxfwgen --help)\n", message.c_str());
    return 2;
}

static void print_help() {
    printf(
        "%s\n"
        "Writes a firmware image of a module kind with a valid info block, for rehearsals\n"
        "with the simulated crate server (see qbxfwgen(1)).\n"
        "\n"
        "  --kind NAME       the module kind: %s\n"
        "  --version A.B...  the version, one number from 0 to 255 per part the kind has\n"
        "                    (default 1.2)\n"
        "  --date TEXT       the date text (default 2026-12-11), for kinds with a date\n"
        "  --serial TEXT     the serial in the info block (default: empty)\n"
        "  --keep TEXT       the keep region's first bytes, for kinds with one\n"
        "  --preserved TEXT  the preserved region's first bytes (QBX62)\n"
        "  --size BYTES      the file size in decimal, from the info block's end up to the\n"
        "                    kind's flash (default: the flash)\n"
        "  --bad-crc         write a CRC that does not match the block\n"
        "  -o FILE           the file to write (a regular file)\n"
        "  --version         alone: print the program's version\n"
        "  -h, --help        print this help\n",
        usage_text, kind_list().c_str());
}

// "1.2" as numbers from 0 to 255; false for anything else.
static bool version_numbers(const char *text, std::vector<uint8_t> *numbers) {
    // Cleared first so a repeated --version never appends to the numbers of an earlier one.
    numbers->clear();
    for (const char *at = text;;) {
        // Each part must start with a digit, because strtoul would accept leading spaces, a sign
        // or an empty part; so "1..2", ".2", "-1", "+1" and "1." all fail here, the last on the
        // empty part after its dot.
        if (*at < '0' || *at > '9') return false;
        char *end = nullptr;
        errno = 0;
        const unsigned long number = strtoul(at, &end, 10);
        // Example: "1.256" stores 1, then 256 is over 255 and the whole text is refused; errno
        // catches values past unsigned long.
        if (errno != 0 || number > 255) return false;
        numbers->push_back(static_cast<uint8_t>(number));
        // Trace of "1.2": 1 stops at '.', the next part starts after it, 2 stops at the end, and
        // the result is {1, 2}.
        if (*end == '\0') return true;
        if (*end != '.') return false;
        at = end + 1;
    }
}

int main(int argc, char **argv) {
    ImageSpec image_spec;
    const char *output = nullptr;
    bool date_given = false;
    // --version alone tells the program's version; with a value it is the firmware's.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        printf("qbxfwgen %s\n", QBX_VERSION);
        return 0;
    }
    // Options may come in any order; a repeated option replaces the earlier value, so the last -o
    // or --kind wins.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            print_help();
            return 0;
        }
        if (option == "--bad-crc") {
            image_spec.valid_crc = false;
            continue;
        }
        static const char *const with_value[] = {"--kind", "--version",   "--date", "--serial",
                                                 "--keep", "--preserved", "--size", "-o"};
        bool known = false;
        // Anything not in this list, a stray file name included, is refused before any value is
        // taken.
        for (const char *name : with_value) known = known || option == name;
        if (!known) return usage_error("unknown option " + option);
        // The value is the next argument whatever it looks like: "--serial --bad-crc" sets the
        // serial to "--bad-crc".
        if (i + 1 >= argc) return usage_error(option + " needs a value");
        const char *value = argv[++i];
        if (option == "--kind") {
            image_spec.kind = find_module_kind(value);
            if (image_spec.kind == nullptr)
                return usage_error(std::string("unknown kind ") + value + "; the kinds are " +
                                   kind_list());
        } else if (option == "--version") {
            if (!version_numbers(value, &image_spec.version))
                return usage_error(std::string("--version ") + value +
                                   ": numbers from 0 to 255 joined by dots, such as 1.2");
        } else if (option == "--date") {
            image_spec.date = value;
            date_given = true;
        } else if (option == "--serial") {
            image_spec.serial = value;
        } else if (option == "--keep") {
            image_spec.keep = text_bytes(value);
        } else if (option == "--preserved") {
            image_spec.preserved = text_bytes(value);
        } else if (option == "--size") {
            // Decimal only: "0100" is a hundred bytes, not an octal 64.
            uint64_t size = 0;
            const std::string digits = value;
            // Ten digits at most keep the sum far below 2^64, so the loop cannot overflow before
            // the range check; 9999999999 passes here and is refused next as over 4294967295.
            if (digits.empty() || digits.size() > 10 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return usage_error("--size " + digits + ": a decimal number of bytes");
            for (char digit : digits) size = size * 10 + static_cast<uint64_t>(digit - '0');
            // Zero is refused because a size of 0 in the spec means the whole flash; "0000" would
            // otherwise silently ask for the default.
            if (size == 0 || size > 0xFFFFFFFFull)
                return usage_error("--size " + digits + ": a decimal number of bytes from 1");
            image_spec.size = static_cast<uint32_t>(size);
        } else {
            output = value;
        }
    }
    // Checked after the loop so --kind and -o may stand anywhere on the line.
    if (image_spec.kind == nullptr) return usage_error("name the kind with --kind");
    if (output == nullptr) return usage_error("name the file with -o");
    // date_given tells image_spec_problem whether the date came from --date or is the default.
    const std::string problem = image_spec_problem(image_spec, date_given);
    if (!problem.empty()) return usage_error(problem);
    const ModuleKind &kind = *image_spec.kind;
    // A size of 0 is the whole flash and is not checked here; any other size must hold the info
    // block whole, e.g. a block at 0x100 of 0x40 bytes needs at least 320 bytes.
    if (image_spec.size != 0 && image_spec.size < kind.info_addr + kind.info_size)
        return usage_error("--size " + std::to_string(image_spec.size) + " cuts the " + kind.name +
                           "'s info block: at least " +
                           std::to_string(kind.info_addr + kind.info_size) + " bytes");
    const std::vector<uint8_t> image = build_firmware_image(image_spec);
    // A file size limit fails the write, which is reported, rather than killing the program.
    signal(SIGXFSZ, SIG_IGN);
    // The image goes to a new file beside the destination and replaces it only once whole
    // and synced: a failed write (a full disk) leaves the earlier file as it was. An existing
    // FIFO, device, folder or symbolic link is refused, never opened, written or replaced.
    const std::string path = output;
    // Split at the last slash: "out/a.bin" gives "out" and "a.bin", "a.bin" gives "." and "a.bin",
    // "/a.bin" gives "/" and "a.bin", and "out/" gives an empty name, refused below.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st;
    std::string reason;
    // lstat does not follow a final symbolic link, so a link counts as not regular; a missing file
    // fails lstat and goes on to be created.
    if (name.empty() || name == "." || name == "..")
        reason = "names no file";
    else if (lstat(output, &st) == 0 && !S_ISREG(st.st_mode))
        reason = "not a regular file";
    // Each step runs only while no reason is set, so the message printed names the first failure.
    const int dir = reason.empty() ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (reason.empty() && dir < 0)
        reason = "cannot open its folder: " + std::string(strerror(errno));
    // errno is read at once after the nonzero return, before any other call can change it.
    if (reason.empty() && write_file_durably(dir, name.c_str(), image.data(),
                                             static_cast<uint32_t>(image.size()), true) != 0)
        reason = strerror(errno);
    // Closed only after the write, which works relative to this folder descriptor.
    if (dir >= 0) close(dir);
    if (!reason.empty()) {
        // Exit 1 marks a file that could not be written, apart from the 2 of usage errors.
        fprintf(stderr, "qbxfwgen: cannot write %s: %s\n", output, reason.c_str());
        return 1;
    }
    return 0;
}
