// text/mimetype.cpp: MIME types parsed, serialised and extracted from
// Content-Type fields as browsers do it. See mimetype.h.
#include "text/mimetype.h"

#include <algorithm>
#include <cstddef>

namespace sorvelshe {

namespace {

bool isHttpWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool isHttpTabOrSpace(char c) {
  return c == '\t' || c == ' ';
}

bool isHttpTokenCharacter(char c) {
  static constexpr std::string_view others = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         others.find(c) != std::string_view::npos;
}

// Tab, and every byte from space on but DEL: what a quoted string may hold.
bool isHttpQuotedStringText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

std::string asciiLowered(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

template <typename Predicate>
std::string_view trimmed(std::string_view text, Predicate isSpace) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The bytes from `at` up to the first of `stops` (or the end); `at` moves past them.
std::string_view collectUntil(std::string_view input, std::size_t& at, std::string_view stops) {
  const std::size_t start = at;
  at = std::min(input.find_first_of(stops, at), input.size());
  return input.substr(start, at - start);
}

// An HTTP quoted string starting at the quote at `at`, which moves past it:
// its value with the escapes undone, or, when `extractValue` is false, its
// text as it stands. An unterminated string runs to the end.
std::string collectQuotedString(std::string_view input, std::size_t& at, bool extractValue) {
  const std::size_t start = at;
  std::string value;
  ++at;  // the opening quote
  while (true) {
    value += collectUntil(input, at, "\"\\");
    if (at >= input.size()) {
      break;
    }
    const char quoteOrBackslash = input[at++];
    if (quoteOrBackslash == '\\') {
      if (at >= input.size()) {
        value += '\\';
        break;
      }
      value += input[at++];
    } else {
      break;
    }
  }
  return extractValue ? value : std::string(input.substr(start, at - start));
}

// A header's value split at the commas that stand outside quoted strings,
// each piece trimmed of tabs and spaces.
std::vector<std::string> splitOutsideQuotes(std::string_view input) {
  std::vector<std::string> values;
  std::string value;
  std::size_t at = 0;
  while (true) {
    value += collectUntil(input, at, "\",");
    if (at < input.size() && input[at] == '"') {
      value += collectQuotedString(input, at, false);
      if (at < input.size()) {
        continue;
      }
    }
    values.emplace_back(trimmed(value, isHttpTabOrSpace));
    value.clear();
    if (at >= input.size()) {
      return values;
    }
    ++at;  // the comma
  }
}

}  // namespace

bool isHttpToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isHttpTokenCharacter);
}

std::string MimeType::essence() const {
  return type + '/' + subtype;
}

const std::string* MimeType::parameter(std::string_view name) const {
  const auto found = std::find_if(parameters.begin(), parameters.end(),
                                  [&](const auto& parameter) { return parameter.first == name; });
  return found == parameters.end() ? nullptr : &found->second;
}

std::string MimeType::serialized() const {
  std::string text = essence();
  for (const auto& [name, value] : parameters) {
    text += ';';
    text += name;
    text += '=';
    if (isHttpToken(value)) {
      text += value;
      continue;
    }
    text += '"';
    for (const char c : value) {
      if (c == '"' || c == '\\') {
        text += '\\';
      }
      text += c;
    }
    text += '"';
  }
  return text;
}

std::optional<MimeType> parseMimeType(std::string_view text) {
  const std::string_view input = trimmed(text, isHttpWhitespace);
  std::size_t at = 0;
  const std::string_view type = collectUntil(input, at, "/");
  if (!isHttpToken(type) || at >= input.size()) {
    return std::nullopt;
  }
  ++at;  // the slash
  std::string_view subtype = collectUntil(input, at, ";");
  while (!subtype.empty() && isHttpWhitespace(subtype.back())) {
    subtype.remove_suffix(1);
  }
  if (!isHttpToken(subtype)) {
    return std::nullopt;
  }
  MimeType mimeType{asciiLowered(type), asciiLowered(subtype), {}};
  while (at < input.size()) {
    ++at;  // the semicolon
    while (at < input.size() && isHttpWhitespace(input[at])) {
      ++at;
    }
    const std::string name = asciiLowered(collectUntil(input, at, ";="));
    if (at < input.size()) {
      if (input[at] == ';') {
        continue;
      }
      ++at;  // the equals sign
    }
    if (at >= input.size()) {
      break;
    }
    std::string value;
    if (input[at] == '"') {
      value = collectQuotedString(input, at, true);
      collectUntil(input, at, ";");
    } else {
      std::string_view unquoted = collectUntil(input, at, ";");
      while (!unquoted.empty() && isHttpWhitespace(unquoted.back())) {
        unquoted.remove_suffix(1);
      }
      if (unquoted.empty()) {
        continue;
      }
      value = unquoted;
    }
    // A repeated parameter is passed over, as is one that is not well formed.
    if (isHttpToken(name) && isHttpQuotedStringText(value) && !mimeType.parameter(name)) {
      mimeType.parameters.emplace_back(name, std::move(value));
    }
  }
  return mimeType;
}

std::optional<MimeType> extractMimeType(const std::vector<std::string>& contentTypeFields) {
  if (contentTypeFields.empty()) {
    return std::nullopt;
  }
  // The fields read as one list, as if sent as one field.
  std::string combined;
  for (const std::string& field : contentTypeFields) {
    if (&field != &contentTypeFields.front()) {
      combined += ", ";
    }
    combined += field;
  }
  std::optional<MimeType> mimeType;
  std::optional<std::string> charset;
  std::string essence;
  for (const std::string& value : splitOutsideQuotes(combined)) {
    std::optional<MimeType> parsed = parseMimeType(value);
    if (!parsed || parsed->essence() == "*/*") {
      continue;
    }
    mimeType = std::move(parsed);
    if (mimeType->essence() != essence) {
      const std::string* ownCharset = mimeType->parameter("charset");
      charset = ownCharset ? std::optional<std::string>(*ownCharset) : std::nullopt;
      essence = mimeType->essence();
    } else if (!mimeType->parameter("charset") && charset) {
      mimeType->parameters.emplace_back("charset", *charset);
    }
  }
  return mimeType;
}

}  // namespace sorvelshe
