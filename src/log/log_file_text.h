// The bytes of the child log file. The file is UTF-8 without a byte-order mark, except on the
// one Windows version that asks for the classic locale's narrowing (version kind 8). Both
// forms are made here alone: where log4cplus is narrow, EncodeLogText turns each wide line
// into the file's bytes before log4cplus sees it; where log4cplus is wide, the stream is
// imbued with LogFileLocale, whose conversion gives the same bytes.
#pragma once

#include <cstdint>
#include <cstddef>
#include <locale>
#include <ostream>
#include <string>

enum class LogFileEncoding {
  kUtf8,
  // Every character up to U+00FF is its own byte, as the classic locale narrows it on Windows.
  kClassic,
};

// The encoding of a file written on a system of this version kind (GetWindowsVersionKind).
LogFileEncoding LogFileEncodingForKind(int32_t version_kind);

// What cannot be encoded (a value that is no character, an unpaired surrogate, a character
// the classic form lacks) becomes U+FFFD in UTF-8 and '?' in the classic form, so that one
// bad character never costs the line or the lines behind it.
std::string EncodeLogText(const std::wstring& text, LogFileEncoding encoding);
// The same bytes written to a narrow stream, without a string of their own in between.
void WriteLogText(std::ostream& out, const wchar_t* text, size_t length,
                  LogFileEncoding encoding);

// The classic locale with its wide-to-narrow conversion replaced by EncodeLogText's rules.
// The conversion only writes: reading through it fails.
std::locale LogFileLocale(LogFileEncoding encoding);
