// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

// Aborts with the message when the condition is false: a broken invariant is
// a finding, like a crash.
void Check(bool condition, std::string_view what);

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The input cut at each NUL byte into at most `max_parts` parts (the last
// part keeps any further NUL bytes). Targets that need several texts take
// them this way, so a seed is readable and mutations can move the cuts.
std::vector<std::string_view> SplitParts(std::string_view input, size_t max_parts);

// A scratch directory private to the process (under /dev/shm when it exists,
// so files written per input cost no disk I/O), emptied of what the previous
// input left.
const std::filesystem::path& ScratchDir();
void ClearScratch();
// Writes the bytes to a file of the scratch directory and returns its path.
std::filesystem::path WriteScratchFile(std::string_view name, std::string_view bytes);

// Turns the process-wide log off: readers log what they reject, and a line
// per input would slow the fuzzer and flood the regression test's output.
void QuietLogs();

}  // namespace tavrin::fuzz
