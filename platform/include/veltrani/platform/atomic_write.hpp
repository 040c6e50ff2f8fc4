// Replacing a state file in one step: the bytes go to a temporary file beside
// the target (".<name>.<pid>.tmp"), which is flushed to disk and renamed over
// the target, so a reader in any process sees the old or the new complete
// file. Neither writer creates folders. Writes of one target from this
// process are serialised, so they never share the temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "veltrani/platform/files.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

// Up to 5 rename attempts 20 ms apart; after the last failure the temporary
// file is removed and that failure returned. An open, write or flush failure
// is returned at once (the temporary file, when made, stays).
VoidResult write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
VoidResult write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The same with a single rename attempt (the agent's writer).
VoidResult write_state_file_atomically(const std::filesystem::path& target, std::string_view bytes);
VoidResult write_state_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The temporary file a write of `target` by process `pid` uses.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint32_t pid);

// A writer killed between its write and its rename leaves its temporary
// file. One is stale once its process is gone or it is older than this (a
// write takes milliseconds); this process's own and a live writer's recent
// ones are never stale.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Removes the stale temporary files of writes of `target` (every writer
// does this as it writes the target).
void remove_stale_temps_of(const std::filesystem::path& target);
// Removes the stale temporary files of every target in `folder` (not in the
// folders below it). Failures are ignored.
void remove_stale_temps_in(const std::filesystem::path& folder);

// Replaceable steps, for tests.
struct AtomicWriteSeams {
    std::function<VoidResult(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The writer behind both: `attempts` renames, 20 ms apart.
VoidResult write_atomically_with(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  int attempts, const AtomicWriteSeams& seams);

}  // namespace veltrani::platform
