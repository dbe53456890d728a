// Every fixed location of the service, in one place. None of them can be changed by an option,
// an environment variable or an argument: the phone's layout decides them. The fixed numbers
// (pauses, counts, time-outs and bounds) are in base/limits.hpp.
#pragma once

#include <array>
#include <string_view>

namespace marlune {

// Parents of the candidate working directories, tried in this order: the shared storage of the
// phone's primary user as the different mount views name it.
inline constexpr std::array<std::string_view, 4> kWorkingDirectoryParents = {
    "/sdcard",
    "/storage/emulated/0",
    "/data/media/0",
    "/mnt/user/0/emulated/0",
};

// The working directory's own name under each parent.
inline constexpr std::string_view kWorkingDirectoryName = "marlune";

// Files in the working directory.
inline constexpr std::string_view kKeyFileName = "key.txt";          // the user's key
inline constexpr std::string_view kCatalogueFileName = "music.db";   // the song catalogue
inline constexpr std::string_view kCountStoreFileName = "count.db";  // the play tallies

// The root framework's log, which gets one line per recorded play.
inline constexpr std::string_view kMagiskLogPath = "/cache/magisk.log";

}  // namespace marlune
