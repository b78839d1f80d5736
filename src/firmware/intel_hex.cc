/*
 * Parses Intel HEX line by line. read_intel_hex splits the file at LF and trims a CR, and
 * decode_line turns each line into bytes and checks its count and checksum. Data records are then
 * placed through place_piece, with the line number as the piece. Extended segment and linear
 * records set a base that is added to every later data offset, and the end record must come last.
 * looks_like_intel_hex tests only the first line's shape, so a file it accepts can still be
 * refused here.
 */
#include "firmware/intel_hex.h"

#include <stdio.h>

#include <vector>

namespace {

constexpr unsigned char RECORD_DATA = 0x00;
constexpr unsigned char RECORD_END = 0x01;
constexpr unsigned char RECORD_SEGMENT = 0x02;
constexpr unsigned char RECORD_START_SEGMENT = 0x03;
constexpr unsigned char RECORD_LINEAR = 0x04;
constexpr unsigned char RECORD_START_LINEAR = 0x05;

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string byte_text(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// Decodes one line (without its line end) into its bytes: count, address (2), type, data,
// checksum. Returns "" or why the line is no record.
std::string decode_line(const unsigned char *line, size_t length, std::vector<unsigned char> *out) {
    out->clear();
    if (line[0] != ':') return "a record begins with ':'";
    // A record is ':' plus pairs of digits, so its length is odd; an even length leaves half a
    // byte.
    if (length % 2 == 0) return "a record has an even number of hexadecimal digits";
    for (size_t i = 1; i + 1 < length; i += 2) {
        const int high = hex_digit(line[i]);
        const int low = hex_digit(line[i + 1]);
        if (high < 0 || low < 0) return "a record holds hexadecimal digits only";
        out->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    if (out->size() < 5) return "a record is at least 5 bytes long (11 digits)";
    // Example: a count byte of 0x10 needs 16 data bytes plus count, two address bytes, type and
    // checksum, 21 bytes in all.
    if (out->size() != static_cast<size_t>((*out)[0]) + 5)
        return "its byte count says " + std::to_string((*out)[0]) + " data bytes, the line holds " +
               std::to_string(out->size() - 5) + " (is the file cut off?)";
    unsigned sum = 0;
    for (unsigned char byte : *out) sum += byte;
    // In a good record all the bytes, checksum included, sum to 0 modulo 256. The message gives
    // the checksum the other bytes need: if they sum to 0x2F, that is 0xD1.
    if ((sum & 0xFF) != 0) {
        unsigned before = 0;
        for (size_t i = 0; i + 1 < out->size(); ++i) before += (*out)[i];
        return "checksum " + byte_text(out->back()) + ", the record's bytes need " +
               byte_text((0x100 - (before & 0xFF)) & 0xFF);
    }
    return "";
}

}  // namespace

std::string hex_line_name(uint32_t line) { return "line " + std::to_string(line); }

bool looks_like_intel_hex(const Bytes &file) {
    if (file.empty() || file[0] != ':') return false;
    size_t i = 1;
    while (i < file.size() && hex_digit(file[i]) >= 0) ++i;
    // At least one digit must follow ':' and the digits must run to the line's end or the file's
    // end, so a ':' alone or ":12G" is not taken for HEX.
    return i > 1 && (i == file.size() || file[i] == '\n' || file[i] == '\r');
}

bool read_intel_hex(const Bytes &file, PlacedImage *image, std::string *why) {
    *image = PlacedImage{};
    uint64_t base = 0;  // of extended segment or linear records
    bool ended = false;
    uint32_t number = 0;
    std::vector<unsigned char> record;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = start;
        while (end < file.size() && file[end] != '\n') ++end;
        size_t length = end - start;
        if (length > 0 && file[start + length - 1] == '\r') --length;
        // Every line is counted, empty ones included, so "line N" is the Nth line of the file.
        ++number;
        const unsigned char *line = file.data() + start;
        start = end + 1;
        if (length == 0) continue;
        const std::string place = hex_line_name(number) + ": ";
        if (ended) {
            *why = place + "a record after the end-of-file record";
            return false;
        }
        const std::string fault = decode_line(line, length, &record);
        if (!fault.empty()) {
            *why = place + fault;
            return false;
        }
        const unsigned count = record[0];
        const unsigned offset = static_cast<unsigned>(record[1]) << 8 | record[2];
        const unsigned char type = record[3];
        const unsigned char *data = record.data() + 4;
        // The first two data bytes, high byte first, as an address record carries its value; 0
        // when fewer than two exist, a case the address records refuse below.
        const unsigned value = count >= 2 ? static_cast<unsigned>(data[0]) << 8 | data[1] : 0;
        switch (type) {
        case RECORD_DATA:
            // place_piece's message names no place, so the line is put in front of it; an earlier
            // 04 record with value 0x0001 and offset 0x0200 places the data at 0x10200.
            if (!place_piece(image, base + offset, data, count, number, hex_line_name, why)) {
                *why = place + *why;
                return false;
            }
            break;
        case RECORD_END:
            ended = true;
            break;
        case RECORD_SEGMENT:
        case RECORD_LINEAR:
            if (count != 2) {
                *why = place + "an address record holds 2 bytes, not " + std::to_string(count);
                return false;
            }
            // Segment values are shifted by 4 and linear ones by 16: 0x1000 as a segment and
            // 0x0001 as linear both give base 0x10000.
            base = type == RECORD_SEGMENT ? static_cast<uint64_t>(value) << 4
                                          : static_cast<uint64_t>(value) << 16;
            break;
        case RECORD_START_SEGMENT:
        case RECORD_START_LINEAR:
            // Where a processor would start: a flash image begins at its reset vector.
            if (count != 4) {
                *why = place + "a start address record holds 4 bytes, not " + std::to_string(count);
                return false;
            }
            break;
        default:
            *why = place + "record type " + byte_text(type) + " is none of 0x00 to 0x05";
            return false;
        }
    }
    if (!ended) {
        *why = hex_line_name(number) +
               ": the file ends without an end-of-file record (is it cut off?)";
        return false;
    }
    return true;
}
