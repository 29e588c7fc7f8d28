// Text conversions between the ANSI code page, UTF-8 and wide text for the POSIX build.
// The ANSI code page is UTF-8 here and wchar_t holds UTF-32, so both code pages the layer
// accepts (CP_ACP and CP_UTF8) convert between UTF-8 and UTF-32 by the same rules.
#pragma once

#include "platform/posix/win32_base.h"

#define CP_ACP 0
#define CP_UTF8 65001

#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

#define ERROR_INVALID_FLAGS 1004L
#define ERROR_ARITHMETIC_OVERFLOW 534L

// The ANSI code page: always CP_UTF8.
UINT GetACP();

// Converts `multi_byte_count` bytes of `multi_byte` (-1: up to and including its NUL) from
// `code_page` (CP_ACP or CP_UTF8) to wide text. With `wide_count` 0 it only measures and
// returns the number of wide characters needed; otherwise it writes at most `wide_count` of
// them and returns how many it wrote. No terminator is added beyond what the input holds.
// Ill-formed bytes become U+FFFD, one per maximal ill-formed subsequence (the Unicode
// Standard's recommended practice), unless `flags` is MB_ERR_INVALID_CHARS, which makes them
// fail with ERROR_NO_UNICODE_TRANSLATION. Flags other than 0 and MB_ERR_INVALID_CHARS fail
// with ERROR_INVALID_FLAGS; a null or empty input, a negative count below -1, another code
// page or a missing output buffer fail with ERROR_INVALID_PARAMETER; a buffer that is too
// small fails with ERROR_INSUFFICIENT_BUFFER (its contents are then unspecified).
// Returns 0 on every failure.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi_byte, int multi_byte_count,
                        LPWSTR wide, int wide_count);

// Converts `wide_count` wide characters of `wide` (-1: up to and including its NUL) to
// `code_page` (CP_ACP or CP_UTF8). With `multi_byte_count` 0 it only measures. Surrogate code
// points and values above U+10FFFF are not characters in UTF-32 and become U+FFFD (or fail
// with ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS). Both code pages are UTF-8,
// which needs no default character: `default_char` and `used_default_char` must be null,
// else ERROR_INVALID_PARAMETER. Other failures as for MultiByteToWideChar; a result longer
// than an int can count fails with ERROR_ARITHMETIC_OVERFLOW.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_count,
                        LPSTR multi_byte, int multi_byte_count, LPCSTR default_char,
                        BOOL* used_default_char);
