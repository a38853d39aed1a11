// Template part of Args::Get; included by framework/ipc.h only.
#pragma once

#include <optional>
#include <type_traits>

namespace brindlex::framework {

namespace internal {
// Lets Get tell an optional argument from a required one and find the type inside.
template <typename T>
struct OptionalOf : std::false_type {};
template <typename T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using type = T;
};
}  // namespace internal

// Picks the decoder by type at compile time; a type that none of the branches knows stops the
// build at the static_assert.
template <typename T>
Result<T> Args::DecodeOne(std::string_view key, const json::Value& v) const {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return DecodeU64(key, v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return DecodeI64(key, v);
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return DecodeI16(key, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(key, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(key, v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return RawJson{std::string(v.raw())};
  } else if constexpr (std::is_same_v<T, Channel>) {
    return DecodeChannel(key, v);
  } else if constexpr (ArgRecord<T>) {
    static constexpr std::array<std::string_view, std::size(T::kArgFields)> kFields = [] {
      std::array<std::string_view, std::size(T::kArgFields)> out{};
      for (size_t i = 0; i < out.size(); ++i) out[i] = T::kArgFields[i];
      return out;
    }();
    // An array is first rewritten as an object, so DecodeJson meets one form only: with fields a
    // and b, [1,2] arrives as {"a":1,"b":2}.
    Result<std::string> text = RecordText(key, v, T::kArgName, kFields.data(), kFields.size());
    if (!text) return Fail(text.error());
    Result<json::Document> doc = json::Document::Parse(*text);
    if (!doc) return Fail(ArgError(key, doc.error().text()));
    T out{};
    if (Error err = DecodeJson(doc->root(), out)) return Fail(ArgError(key, err.text()));
    return out;
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument type");
  }
}

template <typename T>
Result<T> Args::Get(std::string_view key) const {
  const json::Value* v = Find(key);
  if constexpr (internal::OptionalOf<T>::value) {
    // A missing key and an explicit null both give an empty optional; a value of the wrong type is
    // still an error.
    if (v == nullptr || v->is_null()) return T{};
    auto inner = DecodeOne<typename internal::OptionalOf<T>::type>(key, *v);
    if (!inner) return Fail(inner.error());
    return T{std::move(*inner)};
  } else {
    // For a required argument only absence is reported here; a null goes on to the decoder, so
    // RawJson accepts it and a bool does not.
    if (v == nullptr) return Fail(ArgError(key, "missing required key"));
    return DecodeOne<T>(key, *v);
  }
}

}  // namespace brindlex::framework
