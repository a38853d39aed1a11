// The refresh credential's items in the user's key-chain: one generic-password
// item per key in the Secret Service (libsecret), with the attributes
// "service" (the fixed service text below) and "account" (the key). Items are
// created in the default collection (the login keyring). The Secret Service
// shares nothing through a cloud and has no per-item accessibility classes:
// an item is readable while its collection is unlocked, which for the login
// keyring is from the user's sign-in on, on this machine only.
//
// The three calls answer key-chain status numbers, macOS-compatible where the
// condition has a macOS equivalent, so that callers and diagnostics read the
// same numbers on every platform.
//
// They never prompt: a locked collection or item, or a call that would need
// the user (unlocking, creating a collection), answers
// kStatusInteractionNotAllowed. They are bounded in time: each call returns
// within kCallBudget, however the session bus or the Secret Service behaves.
// All three are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brindlex::keychain {

// Statuses.
inline constexpr int32_t kStatusSuccess = 0;
// No item matches. desktop_read and desktop_delete report success instead.
inline constexpr int32_t kStatusItemNotFound = -25300;
// The item exists but its data could not be had.
inline constexpr int32_t kStatusDecode = -26275;
// The copy of the data could not be allocated.
inline constexpr int32_t kStatusAllocate = -108;
// A null key or value, or a key that is not UTF-8 (Secret Service attributes
// must be).
inline constexpr int32_t kStatusParam = -50;
// No Secret Service could be reached: no session bus, or nothing on it that
// serves org.freedesktop.secrets.
inline constexpr int32_t kStatusNotAvailable = -25291;
// A new item is needed but the service has no default collection.
inline constexpr int32_t kStatusNoDefaultKeychain = -25307;
// The collection or item is locked, or the service asked for a prompt.
inline constexpr int32_t kStatusInteractionNotAllowed = -25308;
// Any other failure reported by the Secret Service or the bus.
inline constexpr int32_t kStatusIO = -36;
// The call did not finish within kCallBudget and was abandoned; whether a
// save or delete reached the service before that is unknown.
inline constexpr int32_t kStatusTimedOut = 100060;

// The most one call takes: callers hold locks across these calls.
inline constexpr std::chrono::milliseconds kCallBudget{2000};

// The service attribute of every item: the bundle identifier and ".refresh".
const std::string& Service();

// The key's data: on success *data is a newly allocated, NUL-terminated copy
// (release it with free()), or null when no item exists. Otherwise *data is
// null and the status says why.
int32_t desktop_read(const char* key, char** data);

// Replaces the data of the key's item, or adds the item to the default
// collection when there is none.
int32_t desktop_save(const char* key, const char* value);

// Deletes the key's item (every one, should the service hold several); a
// missing item is success.
int32_t desktop_delete(const char* key);

}  // namespace brindlex::keychain
