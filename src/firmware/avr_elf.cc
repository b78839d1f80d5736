/*
 * Turns an AVR ELF firmware file into a PlacedImage. read_avr_elf opens an in-memory copy with
 * libelf, and place_segments checks the machine and hands each loadable segment below the data
 * space to place_piece. Any failure returns false with a reason that names the segment where one
 * applies.
 */
#include "firmware/avr_elf.h"

#include <gelf.h>
#include <libelf.h>
#include <string.h>

// The AVR's data memory begins at this physical address in its ELF files; flash lies below.
constexpr uint64_t AVR_DATA_SPACE = 0x800000;

// The machines a firmware file for another processor is most likely built for.
static std::string machine_name(unsigned machine) {
    static const struct {
        unsigned machine;
        const char *name;
    } names[] = {{EM_386, "x86"},         {EM_X86_64, "x86-64"},    {EM_ARM, "ARM"},
                 {EM_AARCH64, "AArch64"}, {EM_RISCV, "RISC-V"},     {EM_MIPS, "MIPS"},
                 {EM_PPC, "PowerPC"},     {EM_PPC64, "PowerPC 64"}, {EM_MSP430, "MSP430"},
                 {EM_XTENSA, "Xtensa"},   {EM_S390, "S/390"},       {EM_SPARCV9, "SPARC V9"}};
    for (const auto &row : names)
        if (row.machine == machine) return row.name;
    // An unlisted machine is named by its number, as "machine 42".
    return "machine " + std::to_string(machine);
}

// The segments of an open ELF placed into *image. Returns false with *why set.
static bool place_segments(Elf *elf, const Bytes &file, PlacedImage *image, std::string *why) {
    GElf_Ehdr header;
    if (elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &header) == nullptr) {
        *why = std::string("not a readable ELF file: ") + elf_errmsg(-1);
        return false;
    }
    if (header.e_machine != EM_AVR) {
        *why = "an ELF for " + machine_name(header.e_machine) + ", not for AVR";
        return false;
    }
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) {
        *why = std::string("its program header table cannot be read: ") + elf_errmsg(-1);
        return false;
    }
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        const std::string place = "segment " + std::to_string(i) + ": ";
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) {
            *why = place + "cannot be read: " + elf_errmsg(-1);
            return false;
        }
        // Only loadable segments with file bytes can carry flash contents.
        if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
        // Physical addresses at or above AVR_DATA_SPACE lie in data memory, not flash.
        if (segment.p_paddr >= AVR_DATA_SPACE) continue;
        // The offset is checked first so file.size() - p_offset cannot wrap, and then the bytes
        // must fit in what remains.
        if (segment.p_offset > file.size() || segment.p_filesz > file.size() - segment.p_offset) {
            *why = place + "its " + std::to_string(segment.p_filesz) + " bytes at offset " +
                   std::to_string(segment.p_offset) + " lie past the file's end (is it cut off?)";
            return false;
        }
        // The segment goes in as number i + 1, and place_piece's reason gets the segment prefix.
        if (!place_piece(image, segment.p_paddr, file.data() + segment.p_offset, segment.p_filesz,
                         static_cast<uint32_t>(i + 1), elf_segment_name, why)) {
            *why = place + *why;
            return false;
        }
        any = true;
    }
    // A file whose loadable segments are all empty or in data space is refused.
    if (!any) {
        *why = "no loadable segment holds flash contents";
        return false;
    }
    return true;
}

bool read_avr_elf(const Bytes &file, PlacedImage *image, std::string *why) {
    *image = PlacedImage{};
    if (elf_version(EV_CURRENT) == EV_NONE) {
        *why = std::string("the ELF library cannot be used: ") + elf_errmsg(-1);
        return false;
    }
    // The library reads from memory it may not own as const: a copy of its own.
    Bytes copy = file;
    Elf *elf = elf_memory(reinterpret_cast<char *>(copy.data()), copy.size());
    if (elf == nullptr) {
        *why = std::string("not a readable ELF file: ") + elf_errmsg(-1);
        return false;
    }
    // The bytes are taken from the caller's file at offsets libelf read from the copy, which holds
    // the same bytes.
    const bool placed = place_segments(elf, file, image, why);
    // elf_end runs before copy goes out of scope, because the Elf reads from it.
    elf_end(elf);
    return placed;
}
