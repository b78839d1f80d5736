// Bytes: the owner of every buffer of flash or file contents that passes between steps (an
// image, its read-back, a block, a preserved region). Freed with its owner on every path,
// so no step hands a caller something to free, and sized where it is made.
#pragma once

#include <vector>

using Bytes = std::vector<unsigned char>;
