// Recognition with pocketsphinx (always on the device).
//
// The model of a locale lives in <root>/<tag>/ with the acoustic model in
// <tag>/, the language model <tag>.lm.bin and the dictionary
// cmudict-<tag>.dict, where the tag is the locale identifier in lower case
// with "_" written as "-" (en-US and en_US both name en-us). The decoder is
// loaded on the recognition's own thread, never on the caller's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/speech_recognizer/speech_platform.h"

namespace brindlex::speech_recognizer {

struct SpeechModel {
  std::string acoustic_model_dir;
  std::string language_model;
  std::string dictionary;
};

// The model paths for a locale, or none when the identifier is not 1 to 64
// ASCII letters, digits, "_" and "-" (so it can never leave the root) or no
// model directory exists for it.
std::optional<SpeechModel> FindSpeechModel(const std::string& root, std::string_view locale);

// Null when FindSpeechModel finds nothing; available when every file of the
// model is there.
std::unique_ptr<Recognizer> MakePocketsphinxRecognizer(const std::string& root, std::string_view locale);

}  // namespace brindlex::speech_recognizer
