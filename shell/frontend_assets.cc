/*
 * Looks up front-end files in static perfect-hash tables and unpacks their brotli bodies on
 * request. Get and PolicyHashes share Find, which maps a path to one slot; Get then passes the
 * entry's bytes to Decompress, which accepts only a complete stream. Nothing is cached, so
 * repeated calls for a path unpack it again.
 */
#include "shell/frontend_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace brindlex::shell {

namespace {

template <typename Entry>
const Entry* Find(const PerfectHashMap<Entry>& map, uint64_t hash_key, std::string_view path) {
  std::optional<size_t> slot = PerfectHashSlot(path, hash_key, map.displacements, map.entries.size());
  if (!slot) return nullptr;
  const Entry& entry = map.entries[*slot];
  // A path that is not in the table can still hash to a slot, so the stored path decides.
  return entry.path == path ? &entry : nullptr;
}

// One pass through fixed 4 KiB buffers; only the result is allocated.
std::optional<std::string> Decompress(std::string_view compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  std::array<uint8_t, 4096> in_buffer;
  std::array<uint8_t, 4096> out_buffer;
  size_t consumed = 0;
  size_t available_in = 0;
  const uint8_t* next_in = in_buffer.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // The decoder asks for more only after using up its current chunk, so refilling in_buffer
      // loses nothing.
      if (consumed == compressed.size()) break;  // truncated stream
      size_t chunk = std::min(in_buffer.size(), compressed.size() - consumed);
      std::copy_n(compressed.data() + consumed, chunk, in_buffer.data());
      consumed += chunk;
      available_in = chunk;
      next_in = in_buffer.data();
    }
    // When the output buffer fills up, the decoder asks for more output space; the next round then
    // skips the refill and goes on with the remaining input. 10000 bytes of output need at least
    // three rounds.
    size_t available_out = out_buffer.size();
    uint8_t* next_out = out_buffer.data();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_buffer.data()), out_buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Bytes after the end of the stream make it as damaged as a short one.
  bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0 && consumed == compressed.size();
  // Each way out of the loop leads here, so the decoder is released before either return.
  BrotliDecoderDestroyInstance(decoder);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> FrontendAssetTable::Get(std::string_view path) const {
  const AssetEntry* entry = Find(entries, hash_key, path);
  if (entry == nullptr) return std::nullopt;
  return Decompress(entry->brotli);
}

std::vector<PolicyHash> FrontendAssetTable::PolicyHashes(std::string_view path) const {
  std::vector<PolicyHash> out(script_hashes.begin(), script_hashes.end());
  if (const DocumentHashes* doc = Find(document_hashes, hash_key, path)) {
    out.insert(out.end(), doc->hashes.begin(), doc->hashes.end());
  }
  return out;
}

}  // namespace brindlex::shell
