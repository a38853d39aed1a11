/*
 * Forwards each C call to the shared NativeSpeechDictation, replacing null text with an empty
 * string and swallowing exceptions. The shared object is fetched inside each try block, so a
 * failure to create it is caught too.
 */
#include "platform/speech_recognizer/speech_recognizer.h"

#include "platform/speech_recognizer/native_speech_dictation.h"

using brindlex::speech_recognizer::NativeSpeechDictation;

// No exception may leave a C entry point; a null text reads as empty.
namespace {

const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

extern "C" bool native_speech_supported(const char* locale) {
  try {
    return NativeSpeechDictation::Shared().Supported(OrEmpty(locale));
  } catch (...) {
    // Any failure to find out counts as unsupported.
    return false;
  }
}

extern "C" void native_speech_start(const char* session_id, const char* locale, uint64_t epoch,
                                    NativeSpeechCallback callback) {
  try {
    // The callback is passed on unchecked, null included.
    NativeSpeechDictation::Shared().Start(OrEmpty(session_id), OrEmpty(locale), epoch, callback);
  } catch (...) {
  }
}

extern "C" void native_speech_stop(const char* session_id, uint64_t epoch) {
  try {
    NativeSpeechDictation::Shared().Stop(OrEmpty(session_id), epoch);
  } catch (...) {
  }
}

extern "C" void native_speech_retire(uint64_t epoch) {
  try {
    NativeSpeechDictation::Shared().Retire(epoch);
  } catch (...) {
  }
}
