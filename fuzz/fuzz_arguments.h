// What the fuzz targets of command lines share: the input split at zero bytes into an
// argument vector after a given first word, at most 32 words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The words: `first`, then the input's pieces between zero bytes.
inline std::vector<std::string> fuzz_words(const char *first, const uint8_t *data, size_t size) {
    std::vector<std::string> words = {first};
    std::string current;
    for (size_t i = 0; i < size && words.size() < 32; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) words.push_back(current);
    return words;
}

// An argument vector over `words` (which must outlive it), ended by a null pointer.
inline std::vector<char *> fuzz_argv(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}
