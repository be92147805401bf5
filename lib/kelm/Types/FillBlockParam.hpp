// The job of a file worker: a plain immutable value handed over the job channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/kelm/Lib/BlockRanges.hpp"

namespace kelm {

struct FillBlockParam {
    std::string filePath;              // absolute path; also the first part of the job's keys
    std::int64_t blockSize = 0;        // bytes; also the second part of the job's keys
    std::int64_t fileSize = 0;         // bytes, as the handler saw it; shown in the done line
    std::vector<BlockRange> blockList; // blockRanges(fileSize, blockSize), in index order
};

}  // namespace kelm
