// The rescue images a test left, and the line that qbxmodflash prints for one of them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// The paths of the files in `folder`, sorted; none when it does not exist.
inline std::vector<std::string> files_in(const std::string &folder) {
    std::vector<std::string> paths;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The rescue images in a rescue folder (the history file beside them left out), sorted.
inline std::vector<std::string> rescue_images(const std::string &folder) {
    std::vector<std::string> images;
    for (const std::string &path : files_in(folder))
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0)
            images.push_back(path);
    return images;
}

// "Rescue image: PATH, restore with: ..." for the one image in `folder`, or a text that
// no program prints when there is not exactly one.
inline std::string expected_rescue_line(const std::string &folder, const std::string &crate,
                                        int slot) {
    const std::vector<std::string> paths = rescue_images(folder);
    if (paths.size() != 1) return "(" + std::to_string(paths.size()) + " rescue images)\n";
    return "Rescue image: " + paths[0] + ", restore with: qbxmod restore --csn " + crate +
           " --slot " + std::to_string(slot) + " " + paths[0] + "\n";
}
