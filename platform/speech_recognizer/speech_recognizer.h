// The dictation recogniser's C entry points (see NativeSpeechDictation).
//
// Text arguments are NUL-terminated UTF-8 owned by the caller; every entry
// copies what it keeps before it returns. Apart from native_speech_supported,
// each returns at once and does its work later on the main queue (the default
// GLib main context), where the callback is also called: once per event, with
// a NUL-terminated JSON text valid only during the call.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*NativeSpeechCallback)(const char* event_json);

// Whether a recogniser for the locale exists and is available (its model is
// installed). Runs on the caller's thread.
bool native_speech_supported(const char* locale);
void native_speech_start(const char* session_id, const char* locale, uint64_t epoch, NativeSpeechCallback callback);
void native_speech_stop(const char* session_id, uint64_t epoch);
void native_speech_retire(uint64_t epoch);

#ifdef __cplusplus
}
#endif
