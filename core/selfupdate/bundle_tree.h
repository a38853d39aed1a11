// The shape every application bundle must have: paths only under Contents,
// the runtime files present, and no entry that could let a writer other than
// this user, a link or a privileged bit slip into what self-update installs.
#pragma once

#include <array>
#include <string_view>

#include "core/base/error.h"

namespace brindlex::selfupdate {

inline constexpr std::string_view kExecutablePath = "Contents/MacOS/brindlex-client";
inline constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";
inline constexpr std::string_view kBuildRecordPath = "Contents/Resources/client-build.json";
// The files without which a bundle cannot be verified or run.
inline constexpr std::array<std::string_view, 4> kRuntimeFiles = {
    kExecutablePath, kInfoPlistPath, "Contents/Resources/icon.icns", kBuildRecordPath};
// Entries a bundle may hold, its root included.
inline constexpr size_t kMaxBundleEntries = 4097;

// A clean relative path (no empty, "." or ".." component, no trailing
// slash, no backslash) that is "Contents" or lies below it.
bool validBundlePath(std::string_view relative);

// Walks the bundle without following links and checks every entry: no link,
// no set-id or sticky bit, no group or other write, owned, under Contents,
// regular single-link files, at most kMaxBundleEntries, the runtime files.
Error verifyTree(std::string_view bundle);

}  // namespace brindlex::selfupdate
